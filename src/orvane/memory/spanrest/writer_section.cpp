#include "orvane/memory/spanrest/writer_section.hpp"

#include "orvane/memory/spanrest/tree_object.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace spanrest {

std::uint64_t fork_generation = 0;

namespace {

bool forks_watched = false;  // guarded by the interpreter lock (module exec)

// Threads that entered a writer section are numbered in order, never reusing a number (unlike
// thread states and pthread ids), so a number recorded before a fork names the same thread in
// the child or none there.
std::atomic<std::uint64_t> threads_numbered{0};
thread_local std::uint64_t this_thread = 0;  // 0: not numbered yet
// The one thread that a fork brings into the child: the forking one (0 when it has no number,
// so it has no section). Written in the child by the handler, before any other thread exists.
std::uint64_t forking_thread = 0;

std::uint64_t thread_number() {
  if (this_thread == 0) [[unlikely]] {
    this_thread = threads_numbered.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return this_thread;
}

void after_fork_in_child() {
  ++fork_generation;
  forking_thread = this_thread;
}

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
  // A section recorded before the fork goes on here only if the forking thread entered it; a
  // thread that survived several forks forked each of them.
  if (t->lock_holder != nullptr && forking_thread != 0 && t->holder_thread == forking_thread) {
    t->lock_generation = fork_generation;
    return true;
  }
  // A lock that nobody holds stays the tree's: whoever kept a reference to it (or takes it
  // from the tree later) keeps sharing it with the writers.
  if (t->lock_holder == nullptr && (t->core->sequence() & 1) == 0 &&
      frame::lock_detail::is_free_interpreter_lock(t->write_lock)) {
    t->lock_generation = fork_generation;
    return true;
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

namespace {

// A fresh lock for `*field` unless the one there is free or held by a section of the forking
// thread (`holder`); `*generation` then records this fork generation.
bool adopt_lock(PyObject** field, std::uint64_t* generation, std::uint64_t holder) {
  if ((holder != 0 && holder == forking_thread) || frame::lock_detail::is_free_interpreter_lock(*field)) {
    *generation = fork_generation;
    return true;
  }
  PyObject* lock = new_lock();  // may run Python code, and with it another adoption
  if (lock == nullptr) return false;
  if (*generation == fork_generation) {
    Py_DECREF(lock);
    return true;
  }
  PyObject* old = *field;
  *field = lock;
  *generation = fork_generation;
  Py_XDECREF(old);  // last: a replaced lock type's finaliser sees a usable tree
  return true;
}

}  // namespace

bool stats_lock_usable(TreeObject* t) {
  if (t->stats_lock_generation == fork_generation) [[likely]] return true;
  std::uint64_t holder = t->stats_holder;
  if (!(holder != 0 && holder == forking_thread)) t->stats_holder = 0;
  return adopt_lock(&t->stats_lock, &t->stats_lock_generation, holder);
}

StatsHolder::StatsHolder(TreeObject* tree) : tree_(tree), outer_(tree->stats_holder) {
  tree->stats_holder = thread_number();
}

StatsHolder::~StatsHolder() { tree_->stats_holder = outer_; }

bool WriterSection::refuse(bool own_thread) const {
  if (own_thread) {
    PyErr_Format(PyExc_RuntimeError,
                 "FastRedBlackTree.%s() called on the tree that this thread is changing (from a "
                 "block's __eq__ or a finaliser run while the tree was being changed)",
                 method_);
  } else {
    PyErr_Format(PyExc_RuntimeError,
                 "FastRedBlackTree.%s() called while another thread is changing the tree (its "
                 "write_lock was released or replaced meanwhile)",
                 method_);
  }
  return false;
}

bool WriterSection::enter(frame::SectionBody body) {
  if (tree_->lock_generation != fork_generation && !adopt_after_fork(tree_)) return false;
  PyThreadState* me = PyThreadState_Get();
  if (tree_->lock_holder == me) return refuse(true);
#ifndef Py_GIL_DISABLED
  skipped_ = body == frame::SectionBody::kNative && tree_->lock_holder == nullptr &&
             frame::lock_detail::can_skip(tree_->write_lock);
#else
  (void)body;
#endif
  if (!skipped_) {
    if (!lock_.enter(tree_->write_lock)) return false;
    // The lock excludes other sections only while Python code leaves it alone.
    if (tree_->lock_holder != nullptr) {
      refuse(false);
      // A replaced lock's __exit__ may swallow the refusal: it is raised all the same.
      if (lock_.leave() != frame::BlockExit::kRaised && !PyErr_Occurred()) refuse(false);
      return false;
    }
  }
  tree_->lock_holder = me;
  tree_->holder_thread = thread_number();
  if (changes_tree_) tree_->core->begin_write();
  sequence_ = tree_->core->sequence();
  held_ = true;
  return true;
}

bool WriterSection::still_held() const {
  if (tree_->lock_holder == PyThreadState_Get() && tree_->core != nullptr &&
      tree_->core->sequence() == sequence_) [[likely]] {
    return true;
  }
  return refuse(false);
}

frame::BlockExit WriterSection::leave() {
  if (held_) {
    held_ = false;
    if (changes_tree_) tree_->core->end_write();
    tree_->lock_holder = nullptr;
  }
  if (skipped_) {
    skipped_ = false;
    return PyErr_Occurred() ? frame::BlockExit::kRaised : frame::BlockExit::kCompleted;
  }
  return lock_.leave();
}

}  // namespace spanrest
