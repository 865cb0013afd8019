#include "module_frame/lock_section.hpp"

namespace frame {
namespace lock_detail {

LockEntryPoints entry_points;
FastPath lock_skip_path{"lock_skip"};
FastPath lock_entry_points_path{"lock_entry_points"};

}  // namespace lock_detail

using lock_detail::entry_points;

bool lock_detail::is_free_interpreter_lock(PyObject* lock) {
  if (!lock_detail::is_interpreter_lock(lock)) return false;
  OwnedRef got = OwnedRef::steal(entry_points.acquire.call(lock, entry_points.no_wait));
  if (got.get() != Py_True) {
    PyErr_Clear();
    return false;
  }
  OwnedRef released = OwnedRef::steal(entry_points.release.call(lock, entry_points.no_args));
  PyErr_Clear();  // cannot fail: this thread took it
  return true;
}

bool LockSection::take(PyObject* lock, bool* waited) {
  if (!lock_detail::is_interpreter_lock(lock)) return other_.enter(lock);
  // The body may drop the instance's reference to the lock; this one lives until the release.
  OwnedRef keep = OwnedRef::take(lock);
  if (waited != nullptr) {
    // acquire(False) never gives the interpreter lock away: taken this way, no other thread ran.
    OwnedRef got = OwnedRef::steal(entry_points.acquire.call(lock, entry_points.no_wait));
    if (!got) return false;
    if (got.get() == Py_True) {
      *waited = false;
      held_ = std::move(keep);
      lock_detail::lock_entry_points_path.hit();
      return true;
    }
  }
  // Blocks until the lock is free, letting other threads run; NULL when a signal handler raised
  // meanwhile (KeyboardInterrupt).
  PyObject* r = entry_points.enter.call(lock, entry_points.no_args);
  if (r == nullptr) return false;
  Py_DECREF(r);
  held_ = std::move(keep);
  lock_detail::lock_entry_points_path.hit();
  return true;
}

BlockExit LockSection::release() {
  if (!held_) return other_.leave();
  OwnedRef lock = std::move(held_);
  PyObject* exc = PyErr_GetRaisedException();
  // The lock's __exit__ ignores what it is given: the exception in flight need not be packed.
  PyObject* r = entry_points.exit.call(lock.get(), entry_points.exit_args);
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

// The method definition behind attribute `name` of `type` into *def when it is a plain method
// descriptor, nullptr when it is anything else or absent; false with an exception set when the
// interpreter failed (memory). The attribute of the type itself: a method descriptor read from
// its class gives itself back.
bool method_def(PyTypeObject* type, const char* name, PyMethodDef** def) {
  *def = nullptr;
  OwnedRef descr = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
  if (!descr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  // The type holds the descriptor, and the type is kept for good once it qualifies.
  if (Py_IS_TYPE(descr.get(), &PyMethodDescr_Type)) {
    *def = reinterpret_cast<PyMethodDescrObject*>(descr.get())->d_method;
  }
  return true;
}

// Whether `def`'s calling convention is one LockMethod::call knows and takes `nargs` arguments
// there.
bool callable_with(const PyMethodDef* def, Py_ssize_t nargs) {
  if (def == nullptr) return false;
  switch (def->ml_flags) {
    case METH_NOARGS: return nargs == 0;
    case METH_O: return nargs == 1;
    case METH_VARARGS:
    case METH_VARARGS | METH_KEYWORDS:
    case METH_FASTCALL:
    case METH_FASTCALL | METH_KEYWORDS: return true;
    default: return false;
  }
}

lock_detail::LockMethod method_of(const PyMethodDef* def) { return {def->ml_meth, def->ml_flags}; }

}  // namespace

bool prepare_lock_sections() {
  if (entry_points.type != nullptr) return true;
  OwnedRef thread = OwnedRef::steal(PyImport_ImportModule("_thread"));
  if (!thread) return false;
  OwnedRef lock = OwnedRef::steal(PyObject_CallMethod(thread.get(), "allocate_lock", nullptr));
  if (!lock) return false;
  PyTypeObject* type = Py_TYPE(lock.get());
  PyMethodDef *enter, *exit, *acquire, *release, *locked;
  if (!method_def(type, "__enter__", &enter) || !method_def(type, "__exit__", &exit) ||
      !method_def(type, "acquire", &acquire) || !method_def(type, "release", &release) ||
      !method_def(type, "locked", &locked)) {
    return false;
  }
  // Every lock takes the generic path unless the type cannot be changed from Python and each
  // method can be called the way its table says with the arguments the sections pass.
  bool as_expected = PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) &&
                     callable_with(enter, 0) && callable_with(exit, 3) &&
                     callable_with(acquire, 1) && callable_with(release, 0) &&
                     callable_with(locked, 0);
  if (!as_expected) return true;
  OwnedRef no_args = OwnedRef::steal(PyTuple_New(0));
  OwnedRef exit_args = OwnedRef::steal(PyTuple_Pack(3, Py_None, Py_None, Py_None));
  OwnedRef no_wait = OwnedRef::steal(PyTuple_Pack(1, Py_False));
  if (!no_args || !exit_args || !no_wait) return false;
  entry_points.enter = method_of(enter);
  entry_points.exit = method_of(exit);
  entry_points.acquire = method_of(acquire);
  entry_points.release = method_of(release);
  entry_points.locked = method_of(locked);
  entry_points.no_args = no_args.release();
  entry_points.exit_args = exit_args.release();
  entry_points.no_wait = no_wait.release();
  entry_points.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type)));
  return true;
}

}  // namespace frame
