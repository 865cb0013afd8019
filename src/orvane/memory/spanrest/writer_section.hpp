// The writer section of the tree.
#pragma once

#include <Python.h>

#include "module_frame/frame.hpp"

namespace spanrest {

struct TreeObject;

// write_lock held for the length of a scope, by a writer (which also keeps the sequence counter
// odd meanwhile) or by get_size_distribution. Both are undone on every exit. The lock is not
// re-entrant, and the thread that holds it can reach the tree again through Python code that
// the section runs (a block's __eq__ in delete, a finaliser run by a release or by the
// collector): that call is refused with RuntimeError instead of waiting for itself forever.
class WriterSection {
 public:
  WriterSection(TreeObject* tree, const char* method, bool changes_tree = true)
      : tree_(tree), method_(method), changes_tree_(changes_tree) {}
  WriterSection(const WriterSection&) = delete;
  WriterSection& operator=(const WriterSection&) = delete;
  // Skipped during forced unwinding at interpreter exit (module_frame/interpreter_lock.hpp).
  ~WriterSection() noexcept(false) {
    if (held_ && frame::may_touch_objects()) (void)leave();
  }
  [[nodiscard]] bool enter();
  // Makes the counter even, then releases the lock; says how the caller goes on (a replaced lock
  // whose __exit__ swallows the exception lets it go on after the block).
  frame::BlockExit leave();

 private:
  TreeObject* tree_;
  const char* method_;  // named in the re-entry message
  bool changes_tree_;
  frame::LockSection lock_;  // real acquisition: the section runs Python code
  bool held_ = false;
};

}  // namespace spanrest
