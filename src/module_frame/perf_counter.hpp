// time.perf_counter_ns() read directly where calling it could only read the clock: the module
// and the function are still the interpreter's own objects. Whoever replaces either (in
// sys.modules, in a module's namespace, as the module's attribute) gets their object called.
// Every reader asks is_interpreter_clock() at every reading, about the `time` it found the way
// it documents (a module global, sys.modules): the one rule, with nothing cached between calls
// and no hook on any namespace.
#pragma once

#include "module_frame/fast_path_hits.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/python_compat.hpp"

#include <cstdint>

namespace frame {

struct InterpreterClock {
  PyObject* time = nullptr;             // owned: the `time` module as exec imported it, or null
  PyObject* perf_counter_ns = nullptr;  // owned: its perf_counter_ns, the interpreter's builtin
  PyObject* name = nullptr;             // owned: "perf_counter_ns"
  PyObject* time_name = nullptr;        // owned: "time"
};
extern InterpreterClock interpreter_clock;
extern FastPath native_clock_path;  // readings of the clock itself (fast_path_hits.hpp)

// Imports `time` and keeps it and its perf_counter_ns when both are the interpreter's own (once
// per shared library, by the exec of a module that reads the clock). False with an exception
// set only when the interpreter itself failed (the import, memory).
bool find_interpreter_clock();

// Whether `time` is the interpreter's module with its own perf_counter_ns still in place: two
// identity tests and the dict lookup the attribute access would make, finding the same item (a
// colliding key's __eq__ may run there). Any doubt is a false result, with nothing pending.
inline bool is_interpreter_clock(PyObject* time) {
  if (time == nullptr || time != interpreter_clock.time || !Py_IS_TYPE(time, &PyModule_Type)) {
    return false;
  }
  PyObject* clock = PyDict_GetItemWithError(PyModule_GetDict(time), interpreter_clock.name);
  if (clock == nullptr) PyErr_Clear();  // the call's own attribute lookup reports it
  return clock != nullptr && clock == interpreter_clock.perf_counter_ns;
}

// The clock perf_counter_ns() reads, converted the same way, with the same errors.
inline bool read_perf_counter_ns(std::int64_t* ns) {
  PyTime_t t;
  if (PyTime_PerfCounter(&t) < 0) return false;
  *ns = t;
  native_clock_path.hit();
  return true;
}

// `import time` as the statement does it: the entry of sys.modules, imported when missing, and
// the import's ModuleNotFoundError when the entry is None. Needs find_interpreter_clock() first.
OwnedRef import_time();

// time.perf_counter_ns() of `time` (any object): read natively while it is the interpreter's
// clock, else called. A new reference, or nullptr with the call's exception.
PyObject* perf_counter_ns_of(PyObject* time);

// `import time; time.perf_counter_ns()`, with the errors of each step.
inline PyObject* imported_perf_counter_ns() {
  OwnedRef time = import_time();
  return time ? perf_counter_ns_of(time.get()) : nullptr;
}

}  // namespace frame
