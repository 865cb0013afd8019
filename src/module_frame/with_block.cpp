#include "module_frame/with_block.hpp"

#include "module_frame/constants.hpp"
#include "module_frame/python_compat.hpp"

namespace frame {
namespace {

// Calls a method found on the type with the receiver first, binding only descriptors that are
// not plain methods.
PyObject* call_unbound(PyObject* descr, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs) {
  PyObject* stack[5];
  if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    stack[0] = self;
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
    return PyObject_Vectorcall(descr, stack, static_cast<size_t>(nargs + 1), nullptr);
  }
  descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
  if (get == nullptr) return PyObject_Vectorcall(descr, args, static_cast<size_t>(nargs), nullptr);
  OwnedRef bound = OwnedRef::steal(get(descr, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
  if (!bound) return nullptr;
  return PyObject_Vectorcall(bound.get(), args, static_cast<size_t>(nargs), nullptr);
}

// `name` as the `with` statement finds it on `type`: the first entry along the MRO, without
// descriptor binding; a new reference or nullptr, never with an exception (as the interpreter's
// own lookup, an error while comparing keys counts as absent). Each class's dictionary through
// PyType_GetDict, which also serves the interpreter's static types.
OwnedRef special_method(PyTypeObject* type, PyObject* name) {
  OwnedRef mro = OwnedRef::take(type->tp_mro);  // a key's __eq__ may replace the type's MRO
  if (!mro) return OwnedRef();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
    OwnedRef dict = OwnedRef::steal(PyType_GetDict(base));
    PyObject* found = nullptr;
    int present = dict ? PyDict_GetItemRef(dict.get(), name, &found) : -1;
    if (present > 0) return OwnedRef::steal(found);
    if (present < 0) {
      PyErr_Clear();
      return OwnedRef();
    }
  }
  return OwnedRef();
}

}  // namespace

bool WithBlock::enter(PyObject* manager) {
  OwnedRef keep_manager = OwnedRef::take(manager);  // __enter__ may drop the caller's reference
  // Strong references: the second lookup may compare keys with Python code, which could drop the
  // first one's only other reference.
  OwnedRef keep_exit = special_method(Py_TYPE(manager), frame_constants.exit_name);
  OwnedRef keep_enter = special_method(Py_TYPE(manager), frame_constants.enter_name);
  if (!keep_exit || !keep_enter) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(manager)->tp_name);
    return false;
  }
  OwnedRef entered = OwnedRef::steal(call_unbound(keep_enter.get(), manager, nullptr, 0));
  if (!entered) return false;
  manager_ = std::move(keep_manager);
  exit_ = std::move(keep_exit);
  return true;
}

BlockExit WithBlock::leave() {
  OwnedRef exit = std::move(exit_);
  OwnedRef manager = std::move(manager_);
  if (!exit) return PyErr_Occurred() ? BlockExit::kRaised : BlockExit::kCompleted;
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) {
    PyObject* nones[3] = {Py_None, Py_None, Py_None};
    OwnedRef r = OwnedRef::steal(call_unbound(exit.get(), manager.get(), nones, 3));
    return r ? BlockExit::kCompleted : BlockExit::kRaised;
  }
  OwnedRef tb = OwnedRef::steal(PyException_GetTraceback(exc));
  PyObject* triple[3] = {reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc,
                         tb ? tb.get() : Py_None};
  OwnedRef r = OwnedRef::steal(call_unbound(exit.get(), manager.get(), triple, 3));
  if (!r) {
    // An exception from __exit__ replaces the one in flight, chained to it.
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetContext(raised, exc);
    PyErr_SetRaisedException(raised);
    return BlockExit::kRaised;
  }
  int swallow = PyObject_IsTrue(r.get());
  if (swallow > 0) {
    Py_DECREF(exc);
    return BlockExit::kSwallowed;
  }
  if (swallow < 0) {
    Py_DECREF(exc);
    return BlockExit::kRaised;
  }
  PyErr_SetRaisedException(exc);
  return BlockExit::kRaised;
}

}  // namespace frame
