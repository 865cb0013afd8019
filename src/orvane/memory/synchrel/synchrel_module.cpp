// The module orvane.memory.synchrel: its definition, and the body that exec runs in source order.
#include "module_frame/constants.hpp"
#include "module_frame/module_imports.hpp"
#include "module_frame/module_lifecycle.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/type_publishing.hpp"
#include "orvane/memory/synchrel/synchrel_module.hpp"

#include "orvane/memory/synchrel/atomic_counter.hpp"
#include "orvane/memory/synchrel/atomic_pointer.hpp"
#include "orvane/memory/synchrel/counter_wrapper.hpp"
#include "orvane/memory/synchrel/lockfree_stack.hpp"
#include "orvane/memory/synchrel/lockfree_statistics.hpp"
#include "orvane/memory/synchrel/performance_timer.hpp"

namespace synchrel {
namespace {

using frame::OwnedRef;

// Assembles the module from two functions that module_frame ties together: build_constants() fills
// the shared table of names and numbers, and body() publishes the types, imports, methods and
// module attributes. Both report failure as false and stop at the first step that fails, so later
// steps can count on earlier ones. The classes' own files reach the results through the global
// constants and counter_calls.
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

bool build_constants() {
  Constants& c = constants;
  for (int i = 0; i < counters::kMethodCount; ++i) {
    if (!frame::intern(&c.wrapper_targets[i], counters::kAliasNames[i])) return false;
  }
  return frame::keep(&c.zero, PyLong_FromLong(0)) &&
         frame::keep(&c.hundred, PyFloat_FromDouble(100.0)) &&
         frame::intern(&c.ratio_format, ".1f") &&
         frame::intern(&c.allocation_mode, "lock-free C11 atomics") &&
         frame::intern(&c.update_peaks_name, "_update_peaks") &&
         frame::intern(&c.elapsed_ns_name, "elapsed_ns") &&
         frame::intern(&c.counter_attr, "_counter") && prepare_snapshot_keys() &&
         counter_calls.init(kCounterApi);
}

bool body(PyObject* module) {
  const char* name = PyModule_GetName(module);
  // Both binders are set up before any type is published, so a failure here returns with nothing
  // yet added by this function.
  if (name == nullptr || !init_atomic_counter_binder() || !init_atomic_pointer_binder()) return false;
  // Extension types, in class order.
  if (!frame::ready_and_publish(module, &AtomicCounter_Type, "AtomicCounter") ||
      !frame::ready_and_publish(module, &AtomicPointer_Type, "AtomicPointer") ||
      !frame::ready_and_publish(module, &LockFreeStack_Type, "LockFreeStack") ||
      !frame::ready_and_publish(module, &LockFreeStatistics_Type, "LockFreeStatistics") ||
      !frame::ready_and_publish(module, &PerformanceTimer_Type, "PerformanceTimer")) {
    return false;
  }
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
  // The two escapes are the UTF-8 bytes of the multiplication sign. A hex escape takes in every
  // hex digit after it, so the space is what ends the second one.
  if (!frame::bind_logger(module, "Orvane Cython Synchrel loaded - C11 atomics active (10-20\xc3\x97 speedup)")) {
    return false;
  }
  // The native counter for the modules that drive AtomicCounter objects (counter_api.hpp).
  frame::OwnedRef capsule = frame::OwnedRef::steal(new_counter_api_capsule());
  // PyModule_AddObjectRef takes its own reference, so the one held by capsule is still dropped on
  // return.
  if (!capsule || PyModule_AddObjectRef(module, "_counter_api", capsule.get()) < 0) return false;
  return PyModule_AddObjectRef(module, "CYTHON_ATOMICS_AVAILABLE", Py_True) == 0;
}

}  // namespace

// One table serves the whole process, and its pointers are null until build_constants() fills
// them.
Constants constants;
counters::CounterCalls counter_calls;

frame::ModuleFrame module_frame = {"synchrel", "orvane.memory.synchrel", kModuleDoc,
                                   build_constants, body};
}  // namespace synchrel

// The import system looks for PyInit_ followed by the last part of the dotted module name, so the
// two must change together.
PyMODINIT_FUNC PyInit_synchrel(void) {
  // The frame is a template argument, which requires an object with static storage; module_frame
  // cannot become a local.
  return frame::ModuleDefinition<synchrel::module_frame>::init();
}
