// AtomicPointer: a versioned object slot under a threading.Lock.
#pragma once

#include <Python.h>

namespace synchrel {

extern PyTypeObject AtomicPointer_Type;
bool add_atomic_pointer_methods(const char* module_name);

}  // namespace synchrel
