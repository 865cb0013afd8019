/*
 * Runs imports through the C API and stores the results as module attributes. The binders report
 * failure as false with the Python exception left set. Binding the logger reads the module's own
 * __name__, so that must exist first.
 */
#include "module_frame/module_imports.hpp"

#include "module_frame/owned_ref.hpp"

namespace frame {

PyObject* import_name(const char* module, const char* name, PyObject* importer, int level) {
  if (name == nullptr) return PyImport_ImportModule(module);
  // A non-empty fromlist makes importing "a.b" return a.b itself rather than the top package a,
  // and also loads name when it is a submodule of a package.
  OwnedRef fromlist = OwnedRef::steal(Py_BuildValue("(s)", name));
  if (!fromlist) return nullptr;
  PyObject* globals = importer != nullptr ? PyModule_GetDict(importer) : nullptr;  // borrowed
  OwnedRef mod = OwnedRef::steal(
      PyImport_ImportModuleLevel(module, globals, nullptr, fromlist.get(), level));
  if (!mod) return nullptr;
  PyObject* value = PyObject_GetAttrString(mod.get(), name);
  // Only a missing attribute becomes ImportError; other exceptions from the lookup pass through
  // unchanged.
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

bool bind_logger(PyObject* module, const char* message) {
  OwnedRef logging = OwnedRef::steal(PyImport_ImportModule("logging"));
  if (!logging || PyModule_AddObjectRef(module, "logging", logging.get()) < 0) return false;
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(module, "__name__"));
  if (!name) return false;
  OwnedRef logger = OwnedRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "O", name.get()));
  if (!logger || PyModule_AddObjectRef(module, "logger", logger.get()) < 0) return false;
  if (message == nullptr) return true;
  OwnedRef logged = OwnedRef::steal(PyObject_CallMethod(logger.get(), "info", "s", message));
  // The value info returns is dropped; only null, meaning it raised, counts as failure.
  return static_cast<bool>(logged);
}

}  // namespace frame
