// A `with` block over a context manager (here always a threading.Lock): __exit__ runs on every
// way out, with the pending exception's triple or with three Nones.
#pragma once

#include <Python.h>

#include "module_frame/interpreter_lock.hpp"
#include "module_frame/owned_ref.hpp"

namespace frame {

class WithBlock {
 public:
  WithBlock() = default;
  WithBlock(const WithBlock&) = delete;
  WithBlock& operator=(const WithBlock&) = delete;
  // Leaves the block if the caller did not (an early return); skipped during forced unwinding.
  ~WithBlock() noexcept(false) {
    if (exit_ && may_touch_objects()) (void)leave();
  }

  // Looks up __exit__ and __enter__ on the manager's type and calls __enter__.
  [[nodiscard]] bool enter(PyObject* manager);

  // Calls __exit__ once. Without a pending exception it passes three Nones; with one it passes
  // the exception's type, value and traceback, and a true result swallows the exception.
  // Returns false when an exception is pending afterwards.
  bool leave();

 private:
  OwnedRef manager_;
  OwnedRef exit_;  // the unbound __exit__ found on the type
};

}  // namespace frame
