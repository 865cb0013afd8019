#include "module_frame/lock_section.hpp"

namespace frame {
namespace lock_detail {

LockEntryPoints entry_points;

}  // namespace lock_detail

using lock_detail::entry_points;

bool lock_detail::is_free_interpreter_lock(PyObject* lock) {
  if (!lock_detail::is_interpreter_lock(lock)) return false;
  OwnedRef no_wait = OwnedRef::steal(PyTuple_Pack(1, Py_False));
  if (!no_wait) {
    PyErr_Clear();
    return false;
  }
  OwnedRef got = OwnedRef::steal(entry_points.acquire(lock, no_wait.get(), nullptr));
  if (got.get() != Py_True) {
    PyErr_Clear();
    return false;
  }
  OwnedRef released = OwnedRef::steal(entry_points.release(lock, nullptr));
  PyErr_Clear();  // cannot fail: this thread took it
  return true;
}

bool LockSection::enter(PyObject* lock) {
  if (!lock_detail::is_interpreter_lock(lock)) return other_.enter(lock);
  // The body may drop the instance's reference to the lock; this one lives until the release.
  OwnedRef keep = OwnedRef::take(lock);
  // Blocks until the lock is free, letting other threads run; NULL when a signal handler raised
  // meanwhile (KeyboardInterrupt).
  PyObject* r = entry_points.acquire(lock, entry_points.no_args, nullptr);
  if (r == nullptr) return false;
  Py_DECREF(r);
  held_ = std::move(keep);
  return true;
}

BlockExit LockSection::leave() {
  if (!held_) return other_.leave();
  OwnedRef lock = std::move(held_);
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* r = entry_points.release(lock.get(), nullptr);
  if (r == nullptr) {
    // Released by someone else meanwhile: "release unlocked lock" replaces the exception in
    // flight, chained to it, as from __exit__.
    if (exc != nullptr) {
      PyObject* raised = PyErr_GetRaisedException();
      PyException_SetContext(raised, exc);
      PyErr_SetRaisedException(raised);
    }
    return BlockExit::kRaised;
  }
  Py_DECREF(r);
  if (exc == nullptr) return BlockExit::kCompleted;
  PyErr_SetRaisedException(exc);
  return BlockExit::kRaised;
}

namespace {

// The method definition behind attribute `name` of `type` when it is a plain method descriptor;
// nullptr otherwise (or with an exception set when interning the name failed).
PyMethodDef* method_def(PyTypeObject* type, const char* name) {
  OwnedRef key = OwnedRef::steal(PyUnicode_InternFromString(name));
  if (!key) return nullptr;
  PyObject* descr = _PyType_Lookup(type, key.get());  // borrowed
  if (descr == nullptr || !Py_IS_TYPE(descr, &PyMethodDescr_Type)) return nullptr;
  return reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
}

}  // namespace

bool prepare_lock_sections() {
  if (entry_points.type != nullptr) return true;
  OwnedRef thread = OwnedRef::steal(PyImport_ImportModule("_thread"));
  if (!thread) return false;
  OwnedRef lock = OwnedRef::steal(PyObject_CallMethod(thread.get(), "allocate_lock", nullptr));
  if (!lock) return false;
  PyTypeObject* type = Py_TYPE(lock.get());
  PyMethodDef* acquire = method_def(type, "acquire");
  PyMethodDef* release = method_def(type, "release");
  PyMethodDef* locked = method_def(type, "locked");
  PyMethodDef* enter = method_def(type, "__enter__");
  PyMethodDef* exit = method_def(type, "__exit__");
  if (PyErr_Occurred()) return false;
  // Every lock takes the generic path unless the type cannot be changed from Python and its
  // __enter__ and __exit__ are exactly acquire() and release() with the expected conventions.
  bool as_expected =
      PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) && acquire != nullptr &&
      release != nullptr && locked != nullptr && enter != nullptr && exit != nullptr &&
      acquire->ml_flags == (METH_VARARGS | METH_KEYWORDS) && release->ml_flags == METH_NOARGS &&
      locked->ml_flags == METH_NOARGS && enter->ml_meth == acquire->ml_meth &&
      enter->ml_flags == acquire->ml_flags && exit->ml_meth == release->ml_meth;
  if (!as_expected) return true;
  OwnedRef no_args = OwnedRef::steal(PyTuple_New(0));
  if (!no_args) return false;
  entry_points.acquire = reinterpret_cast<PyCFunctionWithKeywords>(
      reinterpret_cast<void (*)()>(acquire->ml_meth));
  entry_points.release = release->ml_meth;
  entry_points.locked = locked->ml_meth;
  entry_points.no_args = no_args.release();
  entry_points.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type)));
  return true;
}

}  // namespace frame
