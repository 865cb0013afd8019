// Sections under an instance's threading.Lock, taken the cheapest way that no caller can tell
// apart from `with lock:`.
//
// - A lock of exactly the interpreter's own lock type is taken through the C functions of its
//   `acquire` and `release` methods. Its __enter__ and __exit__ are those same functions (checked
//   at exec), and its __exit__ returns None, so it never swallows an exception; the section only
//   saves the method lookups and the argument tuples.
// - Where the interpreter has a global interpreter lock (not a free-threaded build), a section
//   whose body is native (SectionBody::kNative) skips the lock altogether when nobody could see
//   the difference. Such a body runs from start to end with the interpreter lock held and never
//   lets another thread run, so the only ways to notice a skipped lock are to hold it, or to
//   reach it and look. Skipping needs:
//     * the lock to be of the interpreter's type (a replaced threading.Lock makes another type,
//       whose __enter__ and __exit__ must run);
//     * the instance to hold the only reference to it (nobody reached it, for example through
//       gc.get_referents, and no section of this instance is running: every real section keeps a
//       reference of its own to the lock while it runs). This also covers a thread whose
//       acquire() has got the lock but waits for the interpreter lock before it marks the lock
//       as locked: its call holds a reference;
//     * locked() to be false (nobody took it and then dropped their reference, and no section of
//       this instance holds it, on this thread or another).
//   The last two conditions together make a per-instance "held by a real section" flag
//   redundant: any real section of the instance, from acquire to release, both owns an extra
//   reference and leaves the lock locked.
// - Any other lock goes through its __enter__ and __exit__ (WithBlock), including the case where
//   __exit__ swallows the body's exception.
#pragma once

#include <Python.h>

#include "module_frame/interpreter_lock.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/with_block.hpp"

namespace frame {

// What a section's body may do while it holds the lock.
//
// A body is kNative only if nothing in it can run Python code, and that is decided from the
// body's own steps, never from the types of the objects it meets alone:
//  - a lookup or a store in a dict whose keys a user can reach (any dict held by an instance:
//    gc.get_referents reaches it) compares the key with every entry of the same hash, and a
//    user's key runs its __eq__ there, whatever the dict's type: such a body is kAny;
//  - iterating a dict (PyDict_Next), reading or moving references, atomics and arithmetic on
//    native fields do not run Python code;
//  - calling a method of an object that is exactly one of this library's native types is
//    native work; the same call on any other object is Python code.
// Work that a caller moves out of the section to keep it native (building a result from the
// references it copied) follows the same rule: where it may run Python code, it stays inside.
// The callers decide just before the section; only the lock's own waiting lets other threads
// run between that decision and the body, and then the lock is really held.
enum class SectionBody {
  // Calls no Python code, releases no reference, creates no object the collector tracks (so no
  // collection and no finaliser starts) and never gives the interpreter lock away. Allocating
  // untracked objects (ints, floats, strings) and raising MemoryError are fine.
  kNative,
  // Anything else.
  kAny,
};

// Finds the interpreter's lock type and the C functions of its methods; run by every module's
// exec (once per shared library; a retried import keeps what an earlier one found). When they
// are not what this code expects, every lock takes the generic path. False with an exception
// set only when the interpreter itself failed (an import, memory).
bool prepare_lock_sections();

namespace lock_detail {

struct LockEntryPoints {
  PyTypeObject* type = nullptr;               // owned: type(_thread.allocate_lock())
  PyCFunctionWithKeywords acquire = nullptr;  // acquire(), also its __enter__
  PyCFunction release = nullptr;              // release(), also its __exit__
  PyCFunction locked = nullptr;               // locked()
  PyObject* no_args = nullptr;                // owned empty tuple for acquire()
};
extern LockEntryPoints entry_points;

inline bool is_interpreter_lock(PyObject* lock) noexcept {
  return entry_points.type != nullptr && Py_IS_TYPE(lock, entry_points.type);
}

// Whether `lock` is the interpreter's lock type and its native lock could be taken now (taken
// without waiting, then released). Stricter than locked(), which a thread that got the native
// lock may not have marked yet; runs no Python code. False also when memory ran out (nothing
// pending).
bool is_free_interpreter_lock(PyObject* lock);

#ifndef Py_GIL_DISABLED
// Whether a native body may run without taking `lock` (see the top of this file).
inline bool can_skip(PyObject* lock) noexcept {
  if (!is_interpreter_lock(lock) || Py_REFCNT(lock) != 1) return false;
  PyObject* held = entry_points.locked(lock, nullptr);  // a bool; cannot fail
  bool skip = held == Py_False;
  Py_XDECREF(held);
  return skip;
}
#endif

}  // namespace lock_detail

// Whether leaving a section under `lock` can swallow the body's exception: false only for the
// interpreter's own lock type, whose __exit__ returns None.
inline bool exit_may_swallow(PyObject* lock) noexcept {
  return !lock_detail::is_interpreter_lock(lock);
}

// A `with lock:` block that the caller enters and leaves itself: the interpreter's lock through
// its C functions, any other object through __enter__ and __exit__. Left on an early return if
// the caller did not; skipped during forced unwinding at interpreter exit.
class LockSection {
 public:
  LockSection() = default;
  LockSection(const LockSection&) = delete;
  LockSection& operator=(const LockSection&) = delete;
  ~LockSection() noexcept(false) {
    if (held_ && may_touch_objects()) (void)leave();
  }

  // Takes the lock: may wait, letting other threads run, and fails with the exception of a
  // signal handler run meanwhile or of __enter__.
  [[nodiscard]] bool enter(PyObject* lock);

  // Releases it, with any pending exception kept aside and restored (or, should the release
  // itself raise, set as the new exception's context), as __exit__ would receive it.
  [[nodiscard]] BlockExit leave();

 private:
  OwnedRef held_;    // the interpreter's lock while this section holds it
  WithBlock other_;  // any other lock
};

// `with lock: return body()` for a body that returns a new reference or nullptr with an
// exception set; `after` as for with_block(). A kNative body may run without the lock where
// nobody can tell (see the top of this file).
template <class Body>
PyObject* locked_section(PyObject* lock, SectionBody kind, Body&& body, PyObject* after = Py_None) {
#ifndef Py_GIL_DISABLED
  if (kind == SectionBody::kNative && lock_detail::can_skip(lock)) return body();
#else
  (void)kind;
#endif
  LockSection section;
  if (!section.enter(lock)) return nullptr;
  PyObject* done = body();
  return result_after_block(section.leave(), done, after);
}

}  // namespace frame
