// The module orvane.memory.spanrest: imports, the optional counter type, and FastRedBlackTree.
#include "orvane/memory/spanrest/tree_object.hpp"
#include "orvane/memory/synchrel/atomic_counter.hpp"

#include <cstring>

namespace spanrest {

bool init_tree_binder();

namespace {

using frame::OwnedRef;

// The counter type may be driven natively only when it is this system's own static type.
bool is_native_counter_type(PyObject* type) {
  if (!PyType_Check(type)) return false;
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  return !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
         std::strcmp(t->tp_name, "orvane.memory.synchrel.AtomicCounter") == 0 &&
         t->tp_basicsize == static_cast<Py_ssize_t>(sizeof(synchrel::AtomicCounterObject));
}

bool body(PyObject* module) {
  const char* name = PyModule_GetName(module);
  if (name == nullptr || !init_tree_binder()) return false;
  module_state().namespace_dict = PyModule_GetDict(module);
  if (!frame::ready_and_publish(module, &FastRedBlackTree_Type, "FastRedBlackTree")) return false;
  if (!frame::bind_import(module, "threading", "threading") ||
      !frame::bind_import(module, "time", "time") || !frame::bind_import(module, "math", "math")) {
    return false;
  }
  for (const char* typing_name : {"List", "Optional", "Tuple", "Dict", "Any"}) {
    if (!frame::bind_import(module, typing_name, "typing", typing_name)) return false;
  }
  OwnedRef block_type = OwnedRef::steal(frame::import_name("memory_block", "MemoryBlock", module, 1));
  if (!block_type || PyModule_AddObjectRef(module, "MemoryBlock", block_type.get()) < 0) return false;

  OwnedRef counter = OwnedRef::steal(frame::import_name("memory.synchrel", "AtomicCounter", module, 2));
  if (!counter) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
    PyErr_Clear();
    if (PyModule_AddObjectRef(module, "ATOMIC_AVAILABLE", Py_False) < 0 ||
        PyModule_AddObjectRef(module, "AtomicCounter", Py_None) < 0) {
      return false;
    }
  } else {
    if (PyModule_AddObjectRef(module, "AtomicCounter", counter.get()) < 0 ||
        PyModule_AddObjectRef(module, "ATOMIC_AVAILABLE", Py_True) < 0) {
      return false;
    }
    if (is_native_counter_type(counter.get())) module_state().counter_type = counter.release();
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

frame::ModuleFrame module_frame = {"spanrest", "orvane.memory.spanrest", kModuleDoc, body};

}  // namespace spanrest

PyMODINIT_FUNC PyInit_spanrest(void) {
  return frame::ModuleDefinition<spanrest::module_frame>::init();
}
