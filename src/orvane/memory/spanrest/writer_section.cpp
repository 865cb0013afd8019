#include "orvane/memory/spanrest/writer_section.hpp"

#include "orvane/memory/spanrest/tree_object.hpp"

#include <cerrno>

namespace spanrest {
namespace {

// The fork that made this process: the process it came from and the one thread that came along.
// Written by the fork handlers only, while the forking thread holds the interpreter lock.
pid_t pid_before_fork = 0;
pid_t forked_from = 0;
pthread_t forking_thread;
bool forks_watched = false;  // guarded by the interpreter lock (module exec)

void before_fork() { pid_before_fork = getpid(); }
void after_fork_in_child() {
  forked_from = pid_before_fork;
  forking_thread = pthread_self();
}

bool orphaned(const TreeObject* t) {
  const SectionOwner& owner = t->holder_process;
  if (owner.process == getpid()) return false;
  // Entered in the parent: only by the thread that forked is it still going on here.
  return !(owner.process == forked_from && pthread_equal(owner.thread, forking_thread));
}

}  // namespace

bool watch_forks() {
  if (forks_watched) return true;
  int rc = pthread_atfork(before_fork, nullptr, after_fork_in_child);
  if (rc != 0) {
    errno = rc;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  forks_watched = true;
  return true;
}

bool recover_orphaned_section(TreeObject* t) {
  if (t->lock_holder == nullptr || !orphaned(t)) return true;
  PyObject* lock = new_lock();
  if (lock == nullptr) return false;
  Py_SETREF(t->write_lock, lock);
  if (t->core->sequence() & 1) t->core->end_write();
  t->lock_holder = nullptr;
  return true;
}

bool WriterSection::enter() {
  if (!recover_orphaned_section(tree_)) return false;
  PyThreadState* me = PyThreadState_Get();
  if (tree_->lock_holder == me) {
    PyErr_Format(PyExc_RuntimeError,
                 "FastRedBlackTree.%s() called on the tree that this thread is changing (from a "
                 "block's __eq__ or a finaliser run while the tree was being changed)",
                 method_);
    return false;
  }
  if (!lock_.enter(tree_->write_lock)) return false;
  tree_->lock_holder = me;
  tree_->holder_process = {getpid(), pthread_self()};
  if (changes_tree_) tree_->core->begin_write();
  held_ = true;
  return true;
}

frame::BlockExit WriterSection::leave() {
  if (held_) {
    held_ = false;
    if (changes_tree_) tree_->core->end_write();
    tree_->lock_holder = nullptr;
  }
  return lock_.leave();
}

}  // namespace spanrest
