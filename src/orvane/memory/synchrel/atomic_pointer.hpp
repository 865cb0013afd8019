// AtomicPointer: a versioned object slot under a threading.Lock.
#pragma once

#include <Python.h>

namespace synchrel {

extern PyTypeObject AtomicPointer_Type;
// The constructor's parameters; bound during exec before the type is readied.
bool init_atomic_pointer_binder();
bool add_atomic_pointer_methods(const char* module_name);

}  // namespace synchrel
