#include "module_frame/module_lifecycle.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <frameobject.h>

#include "module_frame/interpreter_lock.hpp"
#include "module_frame/owned_ref.hpp"

namespace frame {
namespace {

// Every module is built for this interpreter version; a different one is reported at import.
constexpr int kTargetMajor = 3;
constexpr int kTargetMinor = 12;

bool copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to,
                    bool skip_none) {
  OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return true;
    }
    return false;
  }
  if (skip_none && value.get() == Py_None) return true;
  return PyDict_SetItemString(dict, to, value.get()) == 0;
}

bool warn_on_version_mismatch(const ModuleFrame& frame) {
  const char* version = Py_GetVersion();
  char* end = nullptr;
  long major = std::strtol(version, &end, 10);
  long minor = (end && *end == '.') ? std::strtol(end + 1, nullptr, 10) : -1;
  if (major == kTargetMajor && minor == kTargetMinor) return true;
  char message[256];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                kTargetMajor, kTargetMinor, frame.full_name, "does not match",
                static_cast<int>(major), static_cast<int>(minor));
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

bool register_in_sys_modules(const ModuleFrame& frame, PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  OwnedRef name = OwnedRef::steal(PyUnicode_FromString(frame.full_name));
  if (!name) return false;
  int present = PyDict_Contains(modules, name.get());
  if (present < 0) return false;
  return present == 1 || PyDict_SetItem(modules, name.get(), module) == 0;
}

}  // namespace

void add_traceback(const char* function, const char* filename, int line) {
  PyObject* exc = PyErr_GetRaisedException();
  PyCodeObject* code = PyCode_NewEmpty(filename, function, line);
  PyFrameObject* py_frame = nullptr;
  if (code != nullptr) {
    OwnedRef globals = OwnedRef::steal(PyDict_New());
    if (globals) py_frame = PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr);
  }
  if (py_frame != nullptr) {
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(py_frame);
  } else {
    // Failing to describe the failure must not replace it.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
  }
  Py_XDECREF(py_frame);
  Py_XDECREF(code);
}

PyObject* import_name(const char* module, const char* name, PyObject* importer, int level) {
  if (name == nullptr) return PyImport_ImportModule(module);
  OwnedRef fromlist = OwnedRef::steal(Py_BuildValue("(s)", name));
  if (!fromlist) return nullptr;
  PyObject* globals = importer != nullptr ? PyModule_GetDict(importer) : nullptr;  // borrowed
  OwnedRef mod = OwnedRef::steal(
      PyImport_ImportModuleLevel(module, globals, nullptr, fromlist.get(), level));
  if (!mod) return nullptr;
  PyObject* value = PyObject_GetAttrString(mod.get(), name);
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    OwnedRef text = OwnedRef::steal(PyUnicode_FromString(name));
    if (text) PyErr_Format(PyExc_ImportError, "cannot import name %S", text.get());
  }
  return value;
}

bool bind_import(PyObject* module, const char* as, const char* from, const char* name) {
  OwnedRef value = OwnedRef::steal(import_name(from, name));
  return value && PyModule_AddObjectRef(module, as, value.get()) == 0;
}

PyObject* module_global(PyObject* namespace_dict, PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(namespace_dict, name);  // borrowed
  if (value == nullptr && !PyErr_Occurred()) {
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
  }
  if (value == nullptr && !PyErr_Occurred()) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return value;
}

PyObject* module_global(PyObject* namespace_dict, const char* name) {
  OwnedRef key = OwnedRef::steal(PyUnicode_InternFromString(name));
  return key ? module_global(namespace_dict, key.get()) : nullptr;
}

PyObject* new_threading_lock(PyObject* namespace_dict) {
  static PyObject* lock_name = PyUnicode_InternFromString("Lock");
  PyObject* threading = module_global(namespace_dict, "threading");
  if (threading == nullptr || lock_name == nullptr) return nullptr;
  OwnedRef lock_type = OwnedRef::steal(PyObject_GetAttr(threading, lock_name));
  return lock_type ? PyObject_CallNoArgs(lock_type.get()) : nullptr;
}

bool bind_logger(PyObject* module, const char* message) {
  OwnedRef logging = OwnedRef::steal(PyImport_ImportModule("logging"));
  if (!logging || PyModule_AddObjectRef(module, "logging", logging.get()) < 0) return false;
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(module, "__name__"));
  if (!name) return false;
  OwnedRef logger = OwnedRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "O", name.get()));
  if (!logger || PyModule_AddObjectRef(module, "logger", logger.get()) < 0) return false;
  if (message == nullptr) return true;
  OwnedRef logged = OwnedRef::steal(PyObject_CallMethod(logger.get(), "info", "s", message));
  return static_cast<bool>(logged);
}

PyObject* create_module(ModuleFrame& frame, PyObject* spec) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t current = PyInterpreterState_GetID(interp);
  if (current == -1 && PyErr_Occurred()) return nullptr;
  if (frame.interpreter_id == -1) {
    frame.interpreter_id = current;
  } else if (frame.interpreter_id != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (frame.module != nullptr) return Py_NewRef(frame.module);

  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  OwnedRef module = OwnedRef::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  if (!copy_spec_attr(spec, dict, "loader", "__loader__", false) ||
      !copy_spec_attr(spec, dict, "origin", "__file__", false) ||
      !copy_spec_attr(spec, dict, "parent", "__package__", false) ||
      !copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", true)) {
    return nullptr;
  }
  return module.release();
}

int exec_module(ModuleFrame& frame, PyObject* module) {
  if (frame.module != nullptr) {
    if (frame.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 frame.short_name);
    return -1;
  }
  frame.module = Py_NewRef(module);
  bool ok = false;
  {
    OwnedRef builtins = OwnedRef::steal(PyImport_ImportModule("builtins"));
    ok = builtins && PyObject_SetAttrString(module, "__builtins__", builtins.get()) == 0 &&
         warn_on_version_mismatch(frame) && watch_interpreter_exit() &&
         register_in_sys_modules(frame, module) &&
         frame.body(module);
  }
  if (ok) return 0;

  char label[200];
  std::snprintf(label, sizeof label, "init %s", frame.full_name);
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, label);
  add_traceback(label, frame.short_name, 1);
  // A later import starts afresh.
  Py_CLEAR(frame.module);
  return -1;
}

}  // namespace frame
