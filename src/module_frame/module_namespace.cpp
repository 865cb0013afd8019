/*
 * Looks names up in the registered module's live dictionary, so a global rebound from Python takes
 * effect on the next call. The lock factory uses the same lookup, so an unregistered module
 * surfaces there as the same RuntimeError.
 */
#include "module_frame/module_namespace.hpp"

#include "module_frame/constants.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/python_compat.hpp"

namespace frame {

PyObject* module_namespace(const ModuleFrame& frame) {
  if (frame.module == nullptr) [[unlikely]] {
    PyErr_Format(PyExc_RuntimeError, "module '%s' is not initialised", frame.full_name);
    return nullptr;
  }
  return PyModule_GetDict(frame.module);
}

PyObject* module_global(const ModuleFrame& frame, PyObject* name) {
  PyObject* ns = module_namespace(frame);  // borrowed
  if (ns == nullptr) return nullptr;
  // Strong references: the first lookup may run a colliding key's __eq__, which may change either
  // namespace.
  PyObject* value = nullptr;
  int found = PyDict_GetItemRef(ns, name, &value);
  // Only 0, a clean miss, moves on to the next step; -1 skips both and returns null with the
  // lookup's own exception kept.
  if (found == 0) found = PyDict_GetItemRef(PyEval_GetBuiltins(), name, &value);
  if (found == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return value;
}

PyObject* new_threading_lock(const ModuleFrame& frame) {
  OwnedRef threading = OwnedRef::steal(module_global(frame, frame_constants.threading_name));
  if (!threading) return nullptr;
  OwnedRef lock_type = OwnedRef::steal(PyObject_GetAttr(threading.get(), frame_constants.lock_name));
  return lock_type ? PyObject_CallNoArgs(lock_type.get()) : nullptr;
}

}  // namespace frame
