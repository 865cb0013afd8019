// The writer section of the tree.
#pragma once

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include "module_frame/frame.hpp"

namespace spanrest {

struct TreeObject;

// The process and thread of a writer section, recorded when it is entered: after a fork, a
// section entered by a thread that the child does not have can never be left.
struct SectionOwner {
  pid_t process;
  pthread_t thread;
};

// Registers (once per process, at exec) the fork handlers that let a child recognise such
// sections.
bool watch_forks();

// In a forked child, gives a tree whose writer section was entered before the fork by a thread
// that did not come along a fresh write_lock and an even counter. Such a writer was running
// Python code inside its section (that is the only way another thread can run meanwhile,
// including the one that forked), which it does only with the tree in shape. False with an
// exception set when the new lock could not be made.
bool recover_orphaned_section(TreeObject* tree);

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
