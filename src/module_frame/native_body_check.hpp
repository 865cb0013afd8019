// The check build's proof of the lock skip's condition (lock_section.hpp): a native body runs no
// Python code, and a decision read from state that Python code can change is not carried across
// Python code run by anyone.
//
// With ORVANE_CHECK_NATIVE_BODIES, the first module to load registers a sys.monitoring PY_START
// callback, interpreter-wide and for every thread, that counts each start of Python code and, on
// a thread with a native body open, records the section's name in `sys._native_body_violations`
// (a list that the test suite checks after every test). All five libraries share that one
// callback and per-thread count through a capsule in `sys`. Without the option every function
// here is an empty inline.
#pragma once

#include <Python.h>

#include <cstdint>

namespace frame {

#ifdef ORVANE_CHECK_NATIVE_BODIES

// Registers the callback, or finds the one another library registered; run by every exec.
bool install_native_body_check();
// Opens and closes a native body named `section` on this thread. `decided_at`, when not 0, is
// python_starts() + 1 as it was when the body's kind was decided: a later start is recorded too.
void native_body_begin(const char* section, std::uint64_t decided_at);
void native_body_end();
// Python code starts so far, in any thread.
std::uint64_t python_starts();

#else

inline bool install_native_body_check() { return true; }
inline void native_body_begin(const char*, std::uint64_t) {}
inline void native_body_end() {}
inline std::uint64_t python_starts() { return 0; }

#endif

}  // namespace frame
