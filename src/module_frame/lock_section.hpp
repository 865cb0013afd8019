// Sections under an instance's threading.Lock, taken the cheapest way that no caller can tell
// apart from `with lock:`.
//
// - A lock of exactly the interpreter's own lock type is entered and left through the C
//   functions of its own `__enter__` and `__exit__`, each called by the calling convention its
//   method table declares (read at exec: up to 3.14 they are acquire()'s and release()'s
//   functions, 3.15 has separate ones). That `__exit__` ignores its arguments and returns None,
//   so it never swallows an exception; only the method lookups and the argument packing are
//   saved.
// - Where the interpreter has a global interpreter lock (not a free-threaded build), a native
//   body (SectionBody::kNative) skips the lock when nobody could tell. Such a body never lets
//   another thread run, so a skipped lock shows only to whoever holds the lock or reaches it and
//   looks. Skipping needs:
//     * the lock to be of the interpreter's type (a replaced threading.Lock makes another type,
//       whose __enter__ and __exit__ must run);
//     * the instance to hold the only reference to it: nobody reached it (gc.get_referents, for
//       one) and no section of this instance is running, since every real section keeps a
//       reference of its own while it runs. That includes a thread whose acquire() got the
//       native lock and waits for the interpreter lock before it marks the lock as locked;
//     * locked() to be false: nobody took it and then dropped their reference.
//   Together the last two make a per-instance "held by a real section" flag redundant: a real
//   section, from acquire to release, both owns an extra reference and leaves the lock locked.
// - Any other lock goes through its __enter__ and __exit__ (WithBlock), including the case where
//   __exit__ swallows the body's exception.
#pragma once

#include <Python.h>

#include <cstdint>
#include <source_location>
#include <type_traits>

#include "module_frame/fast_path_hits.hpp"
#include "module_frame/forced_unwinding.hpp"
#include "module_frame/native_body_check.hpp"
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
// A kind read from state that Python code can change is given to LockSection::enter() as the
// function that decides it, never as a value carried across the lock's wait. A reference the body
// gives up goes to LockSection::drop(). The check build (native_body_check.hpp) fails a test
// in which Python code starts inside a native body, or after a decision the body still uses.
enum class SectionBody {
  // Calls no Python code, releases no last reference (no finaliser runs; what it gives up leaves
  // with the section) and never gives the interpreter lock away. Allocating objects and raising
  // are fine: since 3.12 an allocation only schedules a collection, which runs where Python code
  // next runs.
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

// One method of the lock type: its C function and the calling convention of its method table.
struct LockMethod {
  PyCFunction meth = nullptr;
  int flags = 0;  // METH_NOARGS, METH_O, METH_VARARGS or METH_FASTCALL, maybe | METH_KEYWORDS

  // meth(lock, *args) by its convention; `args` is a tuple, passed as it is or as its items.
  PyObject* call(PyObject* lock, PyObject* args) const {
    switch (flags) {
      case METH_NOARGS: return meth(lock, nullptr);
      case METH_O: return meth(lock, PyTuple_GET_ITEM(args, 0));
      case METH_VARARGS: return meth(lock, args);
      case METH_VARARGS | METH_KEYWORDS: return as<WithKeywords>()(lock, args, nullptr);
      case METH_FASTCALL:
        return as<Fast>()(lock, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args));
      default:  // METH_FASTCALL | METH_KEYWORDS: prepare_lock_sections() admits no other
        return as<FastWithKeywords>()(lock, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args),
                                      nullptr);
    }
  }

 private:
  using WithKeywords = PyObject* (*)(PyObject*, PyObject*, PyObject*);
  using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
  using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  template <class F>
  F as() const {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(meth));
  }
};

struct LockEntryPoints {
  PyTypeObject* type = nullptr;  // owned: type(_thread.allocate_lock())
  LockMethod enter;              // __enter__(), what `with` calls first
  LockMethod exit;               // __exit__(None, None, None), what `with` calls last
  LockMethod acquire;            // acquire(False)
  LockMethod release;            // release()
  LockMethod locked;             // locked()
  PyObject* no_args = nullptr;   // owned: ()
  PyObject* exit_args = nullptr; // owned: (None, None, None)
  PyObject* no_wait = nullptr;   // owned: (False,)
};
extern LockEntryPoints entry_points;

// Hits of the lock skip and of sections that took the interpreter's lock through its entry
// points (fast_path_hits.hpp).
extern FastPath lock_skip_path;
extern FastPath lock_entry_points_path;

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
  const LockMethod& locked = entry_points.locked;  // METH_NOARGS on every release so far
  PyObject* held = locked.flags == METH_NOARGS ? locked.meth(lock, nullptr)
                                               : locked.call(lock, entry_points.no_args);  // a bool
  bool skip = held == Py_False;
  Py_XDECREF(held);
  if (skip) lock_skip_path.hit();
  return skip;
}
#endif

}  // namespace lock_detail

// Whether leaving a section under `lock` can swallow the body's exception: false only for the
// interpreter's own lock type, whose __exit__ returns None.
inline bool exit_may_swallow(PyObject* lock) noexcept {
  return !lock_detail::is_interpreter_lock(lock);
}

// References a section's body gives up, released once the section has ended (after its lock),
// whichever way it ends, so that no finaliser runs inside the body. At most two per section.
class DroppedReferences {
 public:
  // Takes over `owned` (nullptr: nothing).
  void add(PyObject* owned) noexcept {
    if (owned != nullptr) refs_[count_++] = owned;
  }
  // Releases them now, once the section has ended.
  void release() {
    while (count_ > 0) Py_DECREF(refs_[--count_]);
  }
  // Releases what an early way out left; skipped during forced unwinding at interpreter exit
  // (forced_unwinding.hpp).
  ~DroppedReferences() noexcept(false) {
    if (count_ != 0 && may_touch_objects()) release();
  }
  DroppedReferences() = default;
  DroppedReferences(const DroppedReferences&) = delete;
  DroppedReferences& operator=(const DroppedReferences&) = delete;

 private:
  int count_ = 0;
  PyObject* refs_[2];  // owned, the first count_
};

namespace lock_detail {

// Whether `How` is a function deciding the body's kind rather than the kind itself.
template <class How>
inline constexpr bool is_decision = std::is_invocable_r_v<SectionBody, How&>;

// The kind `how` gives, and whether a body of it may skip `lock` (the top of this file);
// *decided_at as the check build wants it (native_body_check.hpp).
template <class How>
bool skips(PyObject* lock, How& how, bool may_skip, SectionBody* kind, std::uint64_t* decided_at) {
  if constexpr (is_decision<How>) {
    *kind = how();
    *decided_at = python_starts() + 1;
  } else {
    *kind = how;
    *decided_at = 0;
  }
#ifndef Py_GIL_DISABLED
  return may_skip && *kind == SectionBody::kNative && can_skip(lock);
#else
  (void)lock, (void)may_skip;
  return false;
#endif
}

}  // namespace lock_detail

// A `with lock:` block that the caller enters and leaves itself: the interpreter's lock through
// its C functions, any other object through __enter__ and __exit__. Left on an early return if
// the caller did not; skipped during forced unwinding at interpreter exit.
//
// What the body may do is given to enter() either as a SectionBody or as a function deciding it
// from state that Python code can change (a module attribute, an object's exact type). A native
// decision is made again when the lock could not be taken at once: its wait let other threads
// run, and they may have changed what the decision read.
class LockSection {
 public:
  LockSection() = default;
  LockSection(const LockSection&) = delete;
  LockSection& operator=(const LockSection&) = delete;
  ~LockSection() noexcept(false) {
    if (entered_ && may_touch_objects()) (void)leave();
  }

  // Takes the lock for a body of kind `how` (a SectionBody, or a callable returning one); a
  // native body skips the lock where nobody can tell unless `may_skip` is false. Taking it may
  // wait, letting other threads run, and fails with the exception of a signal handler run
  // meanwhile or of __enter__. `section` names the body in the check build.
  template <class How>
  [[nodiscard]] bool enter(PyObject* lock, How&& how, const char* section, bool may_skip = true) {
    SectionBody kind;
    std::uint64_t decided_at;
    if (lock_detail::skips(lock, how, may_skip, &kind, &decided_at)) {
      skipped_ = true;
      return opened(kind, section, decided_at);
    }
    return take_for(lock, how, kind, decided_at, section);
  }

  // enter()'s second half, once the lock is known not to be skipped.
  template <class How>
  [[nodiscard]] bool take_for(PyObject* lock, How& how, SectionBody kind, std::uint64_t decided_at,
                              const char* section) {
    constexpr bool decision = lock_detail::is_decision<How>;
    bool waited = true;
    if (!take(lock, decision && kind == SectionBody::kNative ? &waited : nullptr)) return false;
    if constexpr (decision) {
      if (kind == SectionBody::kNative && waited) {
        kind = how();
        decided_at = python_starts() + 1;
      }
    }
    return opened(kind, section, decided_at);
  }

  // Releases the lock, with any pending exception kept aside and restored (or, should the release
  // itself raise, set as the new exception's context), as __exit__ would receive it.
  [[nodiscard]] BlockExit leave() {
    if (!skipped_) return leave_taken();
    skipped_ = false;
    closed();
    return BlockExit::kCompleted;  // nothing to say: the body's result tells success from failure
  }
  // leave() for a section entered through take_for(), which never skips its lock.
  [[nodiscard]] BlockExit leave_taken() {
    closed();
    return release();
  }

 private:
  // Takes the lock; with `waited`, tries it without waiting first and says whether it had to.
  bool take(PyObject* lock, bool* waited);
  bool opened(SectionBody kind, const char* section, std::uint64_t decided_at) noexcept {
    entered_ = true;
#ifdef ORVANE_CHECK_NATIVE_BODIES
    native_ = kind == SectionBody::kNative;
    if (native_) native_body_begin(section, decided_at);
#else
    (void)kind, (void)section, (void)decided_at;
#endif
    return true;
  }
  void closed() noexcept {
    entered_ = false;
#ifdef ORVANE_CHECK_NATIVE_BODIES
    if (native_) native_body_end();
#endif
  }
  BlockExit release();

  OwnedRef held_;    // the interpreter's lock while this section holds it
  WithBlock other_;  // any other lock
  bool entered_ = false;
  bool skipped_ = false;
#ifdef ORVANE_CHECK_NATIVE_BODIES
  bool native_ = false;  // a native body is open (native_body_check.hpp)
#endif
};

namespace lock_detail {

// What a body that gives nothing up gets in place of DroppedReferences.
struct NothingDropped {
  void release() noexcept {}
};

template <class Body>
using DroppedFor = std::conditional_t<std::is_invocable_v<Body&, DroppedReferences&>,
                                      DroppedReferences, NothingDropped>;

template <class Body, class Dropped>
PyObject* run_body(Body& body, Dropped& dropped) {
  if constexpr (std::is_same_v<Dropped, DroppedReferences>) {
    return body(dropped);
  } else {
    (void)dropped;
    return body();
  }
}

}  // namespace lock_detail

// `with lock: return body()` for a body that returns a new reference or nullptr with an
// exception set, and may take a DroppedReferences to give references up into; `how` as for
// LockSection::enter(), `after` as for with_block(). The check build names the section by its
// caller.
template <class How, class Body, class After = PyObject*>
PyObject* locked_section(PyObject* lock, How&& how, Body&& body, After&& after = Py_None,
                         const std::source_location& where = std::source_location::current()) {
  lock_detail::DroppedFor<Body> dropped;  // declared first: released after the section
  SectionBody kind;
  std::uint64_t decided_at;
  if (lock_detail::skips(lock, how, true, &kind, &decided_at)) {
    native_body_begin(where.function_name(), decided_at);
    PyObject* done = lock_detail::run_body(body, dropped);
    native_body_end();
    dropped.release();
    return done;
  }
  LockSection section;
  if (!section.take_for(lock, how, kind, decided_at, where.function_name())) return nullptr;
  PyObject* done = lock_detail::run_body(body, dropped);
  PyObject* result = result_after_block(section.leave_taken(), done, after);
  dropped.release();
  return result;
}

}  // namespace frame
