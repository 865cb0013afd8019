// LockFreeStatistics: the memory pool's allocation statistics over AtomicCounter objects.
#pragma once

#include <Python.h>

namespace synchrel {

extern PyTypeObject LockFreeStatistics_Type;
bool add_lockfree_statistics_methods(const char* module_name);

}  // namespace synchrel
