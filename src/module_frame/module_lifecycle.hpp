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
  // Steps 5 to 8 of exec: constants, types, the module body in source order.
  bool (*body)(PyObject* module);
  std::int64_t interpreter_id = -1;
  PyObject* module = nullptr;  // owned: the module object whose exec succeeded (or is running)
};

PyObject* create_module(ModuleFrame& frame, PyObject* spec);
int exec_module(ModuleFrame& frame, PyObject* module);

// Adds a traceback entry for a native function that failed with a pending exception.
void add_traceback(const char* function, const char* filename, int line);

// Imports `module` and returns it, or `from module import name` (new reference). A relative
// import (level > 0) resolves against the package of `importer`, a module object. A missing
// name raises ImportError "cannot import name %S".
PyObject* import_name(const char* module, const char* name = nullptr, PyObject* importer = nullptr,
                      int level = 0);

// Binds `from` (or its attribute `name`) in the module's namespace as `as`.
bool bind_import(PyObject* module, const char* as, const char* from,
                 const char* name = nullptr);

// The value of global `name` as the module's own code sees it at this moment: its namespace
// first, then the builtins; NameError "name '%s' is not defined" otherwise. Borrowed.
PyObject* module_global(PyObject* namespace_dict, PyObject* name);
PyObject* module_global(PyObject* namespace_dict, const char* name);

// threading.Lock(), with `threading` looked up as a global of the module now (new reference).
PyObject* new_threading_lock(PyObject* namespace_dict);

// Binds `logging` and `logger = logging.getLogger(__name__)`, then logs `message` at INFO
// level when it is not nullptr.
bool bind_logger(PyObject* module, const char* message);

// The module definition of a frame: no per-module state, no method table (every function is
// created during exec), and exactly two slots, create then exec. PyInit_<name> returns init().
template <ModuleFrame& F>
struct ModuleDefinition {
  static PyObject* create(PyObject* spec, PyModuleDef*) { return create_module(F, spec); }
  static int exec(PyObject* module) { return exec_module(F, module); }
  static inline PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(&create)},
      {Py_mod_exec, reinterpret_cast<void*>(&exec)},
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
