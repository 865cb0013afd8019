#include "orvane/memory/spanrest/writer_section.hpp"

#include "orvane/memory/spanrest/tree_object.hpp"

#include <pthread.h>

#include <cerrno>

namespace spanrest {

std::uint64_t fork_generation = 0;
thread_local WriterSection* WriterSection::innermost_ = nullptr;

namespace {

bool forks_watched = false;  // guarded by the interpreter lock (module exec)

void after_fork_in_child() { ++fork_generation; }

}  // namespace

bool watch_forks() {
  if (forks_watched) return true;
  int rc = pthread_atfork(nullptr, nullptr, after_fork_in_child);
  if (rc != 0) {
    errno = rc;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  forks_watched = true;
  return true;
}

bool adopt_after_fork(TreeObject* t) {
  if (t->lock_generation == fork_generation) [[likely]] return true;
  // The child has the forking thread's stack of sections and no other thread's.
  for (WriterSection* s = WriterSection::innermost_; s != nullptr; s = s->outer_) {
    if (s->tree_ == t) {
      t->lock_generation = fork_generation;
      return true;
    }
  }
  // Every other holder of the lock is gone. Making the lock may run Python code (a replaced
  // threading.Lock), and with it a writer of this tree that adopts it first: then that one's
  // lock stays.
  PyObject* lock = new_lock();
  if (lock == nullptr) return false;
  if (t->lock_generation == fork_generation) {
    Py_DECREF(lock);
    return true;
  }
  PyObject* old = t->write_lock;
  t->write_lock = lock;
  if (t->core->sequence() & 1) t->core->end_write();
  t->lock_holder = nullptr;
  t->lock_generation = fork_generation;
  Py_XDECREF(old);  // last: a replaced lock type's finaliser sees a usable tree
  return true;
}

bool WriterSection::enter() {
  if (tree_->lock_generation != fork_generation && !adopt_after_fork(tree_)) return false;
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
  if (changes_tree_) tree_->core->begin_write();
  held_ = true;
  outer_ = innermost_;
  innermost_ = this;
  return true;
}

frame::BlockExit WriterSection::leave() {
  if (held_) {
    held_ = false;
    innermost_ = outer_;
    if (changes_tree_) tree_->core->end_write();
    tree_->lock_holder = nullptr;
  }
  return lock_.leave();
}

}  // namespace spanrest
