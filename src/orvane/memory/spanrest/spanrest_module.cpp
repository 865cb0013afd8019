// The module orvane.memory.spanrest: imports, the optional counter type, and FastRedBlackTree.
#include "orvane/memory/spanrest/spanrest_module.hpp"

#include "orvane/memory/spanrest/tree_methods.hpp"
#include "orvane/memory/spanrest/tree_type.hpp"
#include "orvane/memory/spanrest/fork_recovery.hpp"
#include "module_frame/constants.hpp"
#include "module_frame/module_imports.hpp"
#include "module_frame/module_lifecycle.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/perf_counter.hpp"
#include "module_frame/type_publishing.hpp"

namespace spanrest {
namespace {

using frame::OwnedRef;

// Fills the shared constants, stopping at the first step that fails and passing that failure on as
// false.
bool build_constants() {
  Constants& c = constants;
  // The order must match StatKey, because k indexes both arrays: k = 1 is kTotalInsertions and
  // must be "total_insertions". A new key needs an entry in both places.
  constexpr const char* kStatKeyText[kStatKeys] = {"total_blocks", "total_insertions",
                                                   "total_deletions", "total_searches",
                                                   "bucket_hits", "tree_hits", "operation_count"};
  for (int k = 0; k < kStatKeys; ++k) {
    if (!frame::intern(&c.stat_keys[k], kStatKeyText[k])) return false;
  }
  // The chain ends by giving counter_calls an empty table, so counters are called by name unless
  // use_native_counter later installs the real one.
  return frame::keep(&c.zero, PyLong_FromLong(0)) &&
         frame::intern(&c.circuit_breaker_trips, "circuit_breaker_trips") &&
         frame::intern(&c.node_count, "node_count") && frame::intern(&c.height, "height") &&
         frame::intern(&c.sampled_operations, "sampled_operations") &&
         frame::intern(&c.is_valid, "is_valid") &&
         frame::intern(&c.time_name, "time") &&
         frame::intern(&c.perf_counter_ns_name, "perf_counter_ns") &&
         frame::intern(&c.sleep_name, "sleep") &&
         frame::keep(&c.backoff_pause, PyFloat_FromDouble(0.0001)) &&
         frame::intern(&c.size_name, "size") &&
         frame::intern(&c.sanitize_size_name, "_sanitize_size") &&
         frame::intern(&c.atomic_counter_name, "AtomicCounter") &&
         frame::intern(&c.atomic_available_name, "ATOMIC_AVAILABLE") &&
         frame::intern(&c.dealloc_context, "orvane.memory.spanrest.FastRedBlackTree.__dealloc__") &&
         counter_calls.init({});
}

// The native counter that synchrel exports, when `counter` is exactly its type; otherwise
// none, and every counter is called by name. A capsule filled by a build of another interface
// version fails the import: its type and table would be read, and its counters driven, by a
// layout they do not have.
bool use_native_counter(PyObject* counter) {
  auto* api = static_cast<counters::NativeCounterApi*>(PyCapsule_Import(counters::kCapsuleName, 0));
  if (api == nullptr) {
    // A missing module or capsule only means there is no native counter. Other exceptions, such as
    // a MemoryError or KeyboardInterrupt, stay set and fail the import.
    if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return false;
    }
    PyErr_Clear();
    return true;
  }
  // The version is compared before any other field is used. A table larger than this build's
  // struct is accepted, a smaller one is not, since its last fields would be read past the end.
  if (api->version != counters::kCounterApiVersion || api->size < sizeof(counters::NativeCounterApi)) {
    PyErr_Format(PyExc_ImportError,
                 "orvane.memory.spanrest and orvane.memory.synchrel come from different builds "
                 "(counter interface version %u expected, %u found): install both from the same "
                 "wheel or source distribution",
                 static_cast<unsigned>(counters::kCounterApiVersion), static_cast<unsigned>(api->version));
    return false;
  }
  // Identity, not a subclass test: a replaced or derived AtomicCounter may behave differently, so
  // it keeps the calls by name.
  if (counter != reinterpret_cast<PyObject*>(api->type)) return true;
  return counter_calls.init(*api);
}

// Populates the module in dependency order. Any false return leaves the exception set and makes
// the import fail.
bool body(PyObject* module) {
  const char* name = PyModule_GetName(module);
  if (name == nullptr || !init_tree_binder()) return false;
  if (!frame::ready_and_publish(module, &FastRedBlackTree_Type, "FastRedBlackTree")) return false;
  // The methods look up `time` in the module at each call, so the attribute must exist under this
  // name, and replacing it changes the clock and the back-off sleep they use.
  if (!frame::bind_import(module, "threading", "threading") ||
      !frame::bind_import(module, "time", "time") || !frame::bind_import(module, "math", "math") ||
      !frame::find_interpreter_clock() || !watch_forks()) {
    return false;
  }
  // These are the typing names that the annotation strings of the method table refer to, such as
  // "Dict[str, Any]".
  for (const char* typing_name : {"List", "Optional", "Tuple", "Dict", "Any"}) {
    if (!frame::bind_import(module, typing_name, "typing", typing_name)) return false;
  }
  // Relative import from the module's own package. Unlike the counter below, MemoryBlock is
  // required.
  OwnedRef block_type = OwnedRef::steal(frame::import_name("memory_block", "MemoryBlock", module, 1));
  if (!block_type || PyModule_AddObjectRef(module, "MemoryBlock", block_type.get()) < 0) return false;

  OwnedRef counter = OwnedRef::steal(frame::import_name("memory.synchrel", "AtomicCounter", module, 2));
  if (!counter) {
    // Only an ImportError makes the counter optional; an error of another kind raised while
    // synchrel loads is passed on.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
    PyErr_Clear();
    // Both names are defined on either path, so a lookup of AtomicCounter or ATOMIC_AVAILABLE
    // finds a value even without synchrel.
    if (PyModule_AddObjectRef(module, "ATOMIC_AVAILABLE", Py_False) < 0 ||
        PyModule_AddObjectRef(module, "AtomicCounter", Py_None) < 0) {
      return false;
    }
  } else {
    if (PyModule_AddObjectRef(module, "AtomicCounter", counter.get()) < 0 ||
        PyModule_AddObjectRef(module, "ATOMIC_AVAILABLE", Py_True) < 0) {
      return false;
    }
    if (!use_native_counter(counter.get())) return false;
  }
  return add_tree_methods(name);
}

constexpr const char* kModuleDoc =
    "Native intrusive red-black tree implementation.\n"
    "\n"
    "A native red-black tree for memory-block management.\n"
    "\n"
    "Performance:\n"
    "- a true native data structure\n"
    "- lock-free reads with sequence-counter coordination\n"
    "- an intrusive design with minimal allocations\n"
    "- sampling keeps the overhead under 1%\n"
    "\n"
    "Implementation:\n"
    "- native node structures with pointers\n"
    "- a sequence counter for lock-free reads (even = stable, odd = writing)\n"
    "- a single writer under a mutex\n"
    "- an atomic sampling counter\n";

}  // namespace

// Defined outside the unnamed namespace because the other sources of the extension link to them
// through the header.
Constants constants;
counters::CounterCalls counter_calls;

// build_constants has to run before body: its empty counter table would otherwise replace the
// native one that body installs.
frame::ModuleFrame module_frame = {"spanrest", "orvane.memory.spanrest", kModuleDoc,
                                   build_constants, body};

}  // namespace spanrest

// The import system finds this symbol by name, PyInit_ plus the last part of the module's dotted
// name, so it stays outside the namespace and changes only together with the module name.
PyMODINIT_FUNC PyInit_spanrest(void) {
  return frame::ModuleDefinition<spanrest::module_frame>::init();
}
