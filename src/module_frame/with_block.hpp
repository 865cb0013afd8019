// A `with` block over a context manager (here always a threading.Lock): __exit__ runs on every
// way out, with the pending exception's triple or with three Nones. Like the statement, the
// block tells the code around it how to go on: when __exit__ swallows the body's exception,
// execution continues after the block, and a `return` inside the body did not happen.
#pragma once

#include <Python.h>

#include <type_traits>

#include "module_frame/forced_unwinding.hpp"
#include "module_frame/owned_ref.hpp"

namespace frame {

enum class BlockExit {
  kCompleted,  // the body ran to its end and __exit__ returned: use what the body produced
  kSwallowed,  // the body raised and __exit__ swallowed it: go on after the block
  kRaised,     // an exception is pending (from the body or from __exit__): fail with it
};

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

  // Calls __exit__ once: with three Nones when no exception is pending, otherwise with the
  // exception's type, value and traceback, where a true result swallows the exception.
  [[nodiscard]] BlockExit leave();

 private:
  OwnedRef manager_;
  OwnedRef exit_;  // the unbound __exit__ found on the type
};

// What a function returns once its block is left: `done` (stolen) when the body completed;
// `after` (borrowed), what the code after the block returns, when __exit__ swallowed the body's
// exception; nullptr when an exception is pending.
inline PyObject* result_after_block(BlockExit exit, PyObject* done, PyObject* after = Py_None) {
  OwnedRef result = OwnedRef::steal(done);
  switch (exit) {
    case BlockExit::kCompleted: return result.release();
    case BlockExit::kSwallowed: return Py_NewRef(after);
    case BlockExit::kRaised: break;
  }
  return nullptr;
}

// As above, for code after the block that is itself a callable returning a new reference or
// nullptr with an exception set.
template <class After>
  requires std::is_invocable_r_v<PyObject*, After&>
PyObject* result_after_block(BlockExit exit, PyObject* done, After&& after) {
  if (exit != BlockExit::kSwallowed) return result_after_block(exit, done);
  Py_XDECREF(done);
  return after();
}

// `with manager: return body()`, for a body that returns a new reference or nullptr with an
// exception set. When __exit__ swallows the body's exception the function goes on after the
// block and returns `after` (None: a function that falls off its end).
template <class Body>
PyObject* with_block(PyObject* manager, Body&& body, PyObject* after = Py_None) {
  WithBlock block;
  if (!block.enter(manager)) return nullptr;
  PyObject* done = body();
  return result_after_block(block.leave(), done, after);
}

}  // namespace frame
