// Module constants (interned names, cached numbers, standard objects) are built once during
// exec, checked, and kept for the life of the process in one struct per module. Code reads them
// as plain loads; nothing is built lazily on first use, where a failure would leave a null
// behind for later calls.
#pragma once

#include <Python.h>

namespace frame {

// Interns `text` into `*slot` unless an earlier exec already did (a retried import keeps the
// objects it built). False with MemoryError set on failure.
bool intern(PyObject** slot, const char* text);

// Keeps `made` (a new reference, or nullptr with an exception set) in `*slot` unless the slot
// is filled already.
bool keep(PyObject** slot, PyObject* made);

// The frame's own constants (owned), built by exec before a module's.
struct FrameConstants {
  PyObject* enter_name = nullptr;      // "__enter__"
  PyObject* exit_name = nullptr;       // "__exit__"
  PyObject* threading_name = nullptr;  // "threading"
  PyObject* lock_name = nullptr;       // "Lock"
};
extern FrameConstants frame_constants;
bool build_frame_constants();

}  // namespace frame
