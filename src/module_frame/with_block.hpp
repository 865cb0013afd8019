// A `with` block over a context manager (here always a threading.Lock): __exit__ runs on every
// way out, with the pending exception's triple or with three Nones.
#pragma once

#include <Python.h>

#include "module_frame/owned_ref.hpp"

namespace frame {

class WithBlock {
 public:
  WithBlock() noexcept = default;
  WithBlock(const WithBlock&) = delete;
  WithBlock& operator=(const WithBlock&) = delete;
  ~WithBlock() {
    if (exit_) (void)leave();
  }

  // Looks up __exit__ and __enter__ on the manager's type and calls __enter__.
  [[nodiscard]] bool enter(PyObject* manager) noexcept;

  // Calls __exit__ once. Without a pending exception it passes three Nones; with one it passes
  // the exception's type, value and traceback, and a true result swallows the exception.
  // Returns false when an exception is pending afterwards.
  bool leave() noexcept;

 private:
  OwnedRef manager_;
  OwnedRef exit_;  // the unbound __exit__ found on the type
};

// Runs native work with the interpreter lock released, then takes the lock briefly through the
// GIL-state interface to see whether an exception is pending (for example set by a signal
// handler that ran on this thread meanwhile). Returns false when one is.
template <class Work>
bool run_without_gil(Work&& work) noexcept {
  PyThreadState* saved = PyEval_SaveThread();
  work();
  PyGILState_STATE state = PyGILState_Ensure();
  bool failed = PyErr_Occurred() != nullptr;
  PyGILState_Release(state);
  PyEval_RestoreThread(saved);
  return !failed;
}

}  // namespace frame
