// The module orvane.memory.synchrel: its definition, and the body that exec runs in source order.
#include "module_frame/frame.hpp"
#include "orvane/memory/synchrel/atomic_counter.hpp"
#include "orvane/memory/synchrel/synchrel_shared.hpp"

namespace synchrel {
namespace {

using frame::OwnedRef;

constexpr const char* kModuleDoc =
    "Synchronization primitives for the memory layer, with mixed synchronization strategies.\n"
    "\n"
    "- AtomicCounter: lock-free 64-bit counter (hardware atomic instructions).\n"
    "- AtomicPointer: versioned object slot guarded by a threading.Lock.\n"
    "- LockFreeStack: lock-based push and pop with a lock-free atomic size.\n"
    "- LockFreeStatistics: lock-free counters, with a small lock for snapshot and reset.\n"
    "- PerformanceTimer: nanosecond timer.\n"
    "\n"
    "Counter performance targets: increment < 30 ns, load < 10 ns, compare_and_swap < 50 ns.\n";

PyObject* module_namespace = nullptr;  // borrowed: the module lives for the process

bool body(PyObject* module) {
  const char* name = PyModule_GetName(module);
  if (name == nullptr) return false;
  // Extension types, in class order.
  if (!frame::ready_and_publish(module, &AtomicCounter_Type, "AtomicCounter") ||
      !frame::ready_and_publish(module, &AtomicPointer_Type, "AtomicPointer") ||
      !frame::ready_and_publish(module, &LockFreeStack_Type, "LockFreeStack") ||
      !frame::ready_and_publish(module, &LockFreeStatistics_Type, "LockFreeStatistics") ||
      !frame::ready_and_publish(module, &PerformanceTimer_Type, "PerformanceTimer")) {
    return false;
  }
  set_module_namespace(PyModule_GetDict(module));
  // Standard modules and names.
  if (!frame::bind_import(module, "threading", "threading", nullptr) ||
      !frame::bind_import(module, "time", "time", nullptr) ||
      !frame::bind_import(module, "Optional", "typing", "Optional") ||
      !frame::bind_import(module, "TypeVar", "typing", "TypeVar") ||
      !frame::bind_import(module, "Generic", "typing", "Generic")) {
    return false;
  }
  // Methods of each class with their aliases, then the plain class.
  if (!add_atomic_counter_methods(name) || !add_atomic_pointer_methods(name) ||
      !add_lockfree_stack_methods(name) || !add_lockfree_statistics_methods(name) ||
      !add_performance_timer_methods(name)) {
    return false;
  }
  if (!add_counter_wrapper(module)) return false;
  if (!frame::bind_logger(module, "Orvane Cython Synchrel loaded - C11 atomics active (10-20\xc3\x97 speedup)")) {
    return false;
  }
  return PyModule_AddObjectRef(module, "CYTHON_ATOMICS_AVAILABLE", Py_True) == 0;
}

}  // namespace

frame::ModuleFrame module_frame = {"synchrel", "orvane.memory.synchrel", kModuleDoc, body};

void set_module_namespace(PyObject* dict) { module_namespace = dict; }

PyObject* new_lock() { return frame::new_threading_lock(module_namespace); }
}  // namespace synchrel

PyMODINIT_FUNC PyInit_synchrel(void) {
  return frame::ModuleDefinition<synchrel::module_frame>::init();
}
