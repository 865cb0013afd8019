// AtomicCounterWrapper: the plain Python class that forwards to an AtomicCounter.
#pragma once

#include <Python.h>

namespace synchrel {

// Creates the class and binds it in the module.
bool add_counter_wrapper(PyObject* module);

}  // namespace synchrel
