// LockFreeStatistics: the memory pool's allocation statistics over AtomicCounter objects.
#pragma once

#include <Python.h>

namespace synchrel {

extern PyTypeObject LockFreeStatistics_Type;
bool add_lockfree_statistics_methods(const char* module_name);
// Interns the snapshot's keys into constants.snapshot_keys and prepares constants.snapshot.
bool prepare_snapshot_keys();

}  // namespace synchrel
