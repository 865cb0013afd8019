#include "module_frame/module_lifecycle.hpp"

#include <cstdio>

#include "module_frame/constants.hpp"
#include "module_frame/fast_path_hits.hpp"
#include "module_frame/lock_section.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/traceback.hpp"

namespace frame {
namespace {

// The interpreter version the module was compiled for; a different one is reported at import.
// A build for one minor version cannot be loaded by another (each links to functions the other
// lacks), so the tests see the warning through a build that names another minor version here.
#ifndef ORVANE_TARGET_MINOR
#define ORVANE_TARGET_MINOR PY_MINOR_VERSION
#endif
constexpr int kTargetMajor = PY_MAJOR_VERSION;
constexpr int kTargetMinor = ORVANE_TARGET_MINOR;

bool warn_on_version_mismatch(const ModuleFrame& frame) {
  // Py_Version is the running interpreter's PY_VERSION_HEX, whatever headers this was built with.
  int major = static_cast<int>((Py_Version >> 24) & 0xFF);
  int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (major == kTargetMajor && minor == kTargetMinor) return true;
  char message[256];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                kTargetMajor, kTargetMinor, frame.full_name, "does not match", major, minor);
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

#ifdef Py_GIL_DISABLED
// A free-threaded interpreter turns the GIL on for a module that declares Py_MOD_GIL_USED,
// unless the user forced it off (PYTHON_GIL=0, -X gil=0): then the tree's finders would walk
// records that writers recycle, so the modules refuse to load. sys._is_gil_enabled() is the
// interpreter's documented answer (3.13+); by exec the slot has taken effect.
bool refuse_without_gil(const ModuleFrame& frame) {
  OwnedRef sys = OwnedRef::steal(PyImport_ImportModule("sys"));
  OwnedRef enabled = sys ? OwnedRef::steal(PyObject_CallMethod(sys.get(), "_is_gil_enabled", nullptr))
                         : OwnedRef();
  if (!enabled) return false;
  int on = PyObject_IsTrue(enabled.get());
  if (on < 0) return false;
  if (on) return true;
  PyErr_Format(PyExc_ImportError,
               "%s needs the GIL, and this free-threaded interpreter runs with the GIL forced "
               "off (PYTHON_GIL=0 or -X gil=0); run it without that setting",
               frame.full_name);
  return false;
}
#endif

}  // namespace

PyObject* create_module(ModuleFrame& frame, PyObject* spec) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  // Only the main interpreter may load the module, and another one leaves no trace: claiming
  // the process from a subinterpreter would refuse the main interpreter for good.
  if (interp != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (frame.module != nullptr) return Py_NewRef(frame.module);

  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  // By name only: importlib sets the spec's attributes before exec (design note 16).
  return PyModule_NewObject(name.get());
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
#ifdef Py_GIL_DISABLED
         refuse_without_gil(frame) &&
#endif
         add_fast_paths_hook(module) && warn_on_version_mismatch(frame) && build_frame_constants() && prepare_lock_sections() && install_native_body_check() &&
         (frame.build_constants == nullptr || frame.build_constants()) &&
         register_in_sys_modules(frame, module) && frame.body(module);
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
