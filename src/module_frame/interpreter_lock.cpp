/*
 * Has the interpreter's atexit machinery call a small C function that sets a flag, with a second
 * flag keeping the registration to one.
 */
#include "module_frame/interpreter_lock.hpp"

#include "module_frame/owned_ref.hpp"

namespace frame {

std::atomic<bool> interpreter_exiting{false};

namespace {

PyObject* note_exit(PyObject*, PyObject*) {
  interpreter_exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"_note_interpreter_exit", note_exit, METH_NOARGS, nullptr};
bool registered = false;  // guarded by the interpreter lock (module exec)

}  // namespace

bool watch_interpreter_exit() {
  if (registered) return true;
  OwnedRef atexit = OwnedRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  OwnedRef handler = OwnedRef::steal(PyCFunction_New(&note_exit_def, nullptr));
  if (!handler) return false;
  OwnedRef done = OwnedRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", handler.get()));
  if (!done) return false;
  // Set only after register() succeeded, so a failed import or allocation leaves it false and the
  // next call tries again.
  registered = true;
  return true;
}

}  // namespace frame
