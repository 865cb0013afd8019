// What the classes of orvane.memory.synchrel share: their types, how each class adds its
// methods during exec, and how an instance gets its threading.Lock.
#pragma once

#include <Python.h>

namespace synchrel {

extern PyTypeObject AtomicPointer_Type;
extern PyTypeObject LockFreeStack_Type;
extern PyTypeObject LockFreeStatistics_Type;
extern PyTypeObject PerformanceTimer_Type;

bool add_atomic_pointer_methods(const char* module_name);
bool add_lockfree_stack_methods(const char* module_name);
bool add_lockfree_statistics_methods(const char* module_name);
bool add_performance_timer_methods(const char* module_name);

// Sets the namespace in which `threading` is looked up for new locks (the module's own).
void set_module_namespace(PyObject* dict);
// A new threading.Lock, through the module attribute `threading` (new reference).
PyObject* new_lock();

}  // namespace synchrel
