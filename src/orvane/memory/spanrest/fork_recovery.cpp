#include "orvane/memory/spanrest/fork_recovery.hpp"

// fork() and its handlers are POSIX (Linux, macOS); where there is no fork, nothing forks a
// tree and the generation stays 0.
#if __has_include(<pthread.h>) && !defined(_WIN32)
#include <pthread.h>
#define ORVANE_HAVE_FORK 1
#endif

#include <atomic>
#include <cerrno>

#include "orvane/memory/spanrest/spanrest_module.hpp"
#include "orvane/memory/spanrest/tree_object.hpp"
#include "module_frame/lock_section.hpp"
#include "module_frame/module_namespace.hpp"

namespace spanrest {

std::uint64_t fork_generation = 0;

namespace {

bool forks_watched = false;  // guarded by the interpreter lock (module exec)

std::atomic<std::uint64_t> threads_numbered{0};
thread_local std::uint64_t this_thread = 0;  // 0: not numbered yet
// The one thread that a fork brings into the child: the forking one (0 when it has no number,
// so it has no section). Written in the child by the handler, before any other thread exists.
std::uint64_t forking_thread = 0;

void after_fork_in_child() {
  ++fork_generation;
  forking_thread = this_thread;
}

}  // namespace

std::uint64_t thread_number() {
  if (this_thread == 0) [[unlikely]] {
    this_thread = threads_numbered.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return this_thread;
}

bool watch_forks() {
  if (forks_watched) return true;
#ifdef ORVANE_HAVE_FORK
  int rc = pthread_atfork(nullptr, nullptr, after_fork_in_child);
  if (rc != 0) {
    errno = rc;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
#else
  (void)after_fork_in_child;
#endif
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
  PyObject* lock = frame::new_threading_lock(module_frame);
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
  PyObject* lock = frame::new_threading_lock(module_frame);  // may run Python code, and with it another adoption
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

}  // namespace spanrest
