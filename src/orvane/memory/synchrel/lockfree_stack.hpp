// LockFreeStack: a stack of objects in native nodes, with an atomic size.
#pragma once

#include <Python.h>

namespace synchrel {

extern PyTypeObject LockFreeStack_Type;
bool add_lockfree_stack_methods(const char* module_name);

}  // namespace synchrel
