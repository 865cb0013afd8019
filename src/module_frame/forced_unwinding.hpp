// Forced unwinding at interpreter exit, and what a guard may still do then.
//
// CPython 3.12 and 3.13 end a daemon thread that tries to
// take the interpreter lock after finalisation began with pthread_exit, which unwinds the
// thread's stack (abi::__forced_unwind) through every native frame on it (3.14 makes the thread
// hang instead). So:
//  - A function that may wait for the interpreter lock, directly or by calling Python code (which
//    may let other threads run: a lock's __enter__, a user's __eq__, a finaliser run by a
//    reference release), is not noexcept: a noexcept frame turns the unwinding into
//    std::terminate. In practice that is every function of the glue that touches the
//    interpreter; only the interpreter-free cores and reference moves are noexcept.
//  - The destructors of the guards that do Python work (OwnedRef, WithBlock and the
//    guards built on them) are noexcept(false) for the same reason, and skip that work when the
//    thread does not hold the interpreter lock (may_touch_objects). A thread being unwound this
//    way never holds it; what it held is leaked, which is harmless at exit, where touching an
//    object would not be.
#pragma once

#include "module_frame/python_compat.hpp"

namespace frame {

// True when this thread holds the interpreter lock: the interpreter clears its current thread
// state whenever a thread gives the lock away, before it waits to take it back.
inline bool holds_interpreter_lock() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// Whether the interpreter's finalisation began. From then on some interpreter functions end the
// process instead of raising (PyImport_GetModuleDict once sys.modules is gone): a path that may
// run in a finaliser late at exit asks this first and takes the raising way.
inline bool interpreter_finalizing() noexcept {
  return Py_IsFinalizing();
}

// Whether a guard's destructor may release references and call Python code now: always, unless
// finalisation began (only then are threads unwound) and this thread does not hold the
// interpreter lock. The interpreter's own finalising state is the test, not a flag set by an
// exit handler, which user code can unregister (atexit._clear()) or import too late to have
// called; it is one read of a global, cheaper than asking for the thread state every time.
inline bool may_touch_objects() noexcept {
  return !interpreter_finalizing() || holds_interpreter_lock();
}

}  // namespace frame
