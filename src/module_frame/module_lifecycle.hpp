// Import of a module: multi-phase initialisation with process-wide state, one interpreter per
// process, and one module object that survives removal from sys.modules.
#pragma once

#include <Python.h>

#include <cstdint>

namespace frame {

struct ModuleFrame {
  const char* short_name;  // "synchrel": the shared library's name and PyInit_ suffix
  const char* full_name;   // "orvane.memory.synchrel"
  const char* doc;         // the module docstring
  // The module's constants (constants.hpp), built by exec before anything else of the module.
  bool (*build_constants)();
  // The types, then the module body in source order; the last step of exec.
  bool (*body)(PyObject* module);
  // Owned: the module object whose exec succeeded or is running; null before and after a failed
  // exec. Everything of the module that needs its namespace reaches it through here
  // (module_namespace.hpp), so a type that outlived a failed import finds no namespace instead of
  // a freed one.
  PyObject* module = nullptr;
};

PyObject* create_module(ModuleFrame& frame, PyObject* spec);
int exec_module(ModuleFrame& frame, PyObject* module);

// The module definition of a frame: no per-module state and no method table (exec creates every
// function). The state is process-wide, so only the main interpreter may load it: the
// interpreter refuses an isolated subinterpreter before create runs, create refuses a legacy one
// and records nothing (design note 24). Every type relies on the GIL to serialise Python-level
// access, so a free-threaded interpreter keeps it on for these modules, and exec refuses one
// whose GIL was forced off. PyInit_<name> returns init().
template <ModuleFrame& F>
struct ModuleDefinition {
  static PyObject* create(PyObject* spec, PyModuleDef*) { return create_module(F, spec); }
  static int exec(PyObject* module) { return exec_module(F, module); }
  static inline PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(&create)},
      {Py_mod_exec, reinterpret_cast<void*>(&exec)},
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#if PY_VERSION_HEX >= 0x030D0000
      {Py_mod_gil, Py_MOD_GIL_USED},
#endif
      {0, nullptr},
  };
  static inline PyModuleDef def = {
      PyModuleDef_HEAD_INIT,
      F.short_name,  // m_name
      F.doc,         // m_doc
      0,             // m_size: state is process-wide
      nullptr,       // m_methods
      slots,         // m_slots
  };
  static PyObject* init() { return PyModuleDef_Init(&def); }
};

}  // namespace frame
