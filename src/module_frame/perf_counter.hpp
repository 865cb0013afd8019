// time.perf_counter_ns() read directly where calling it could only read the clock: the module
// and the function are still the interpreter's own objects. Whoever replaces either (in
// sys.modules, in a module's namespace, as the module's attribute) gets their object called.
#pragma once

#include "module_frame/python_compat.hpp"

#include <cstdint>

namespace frame {

struct InterpreterClock {
  PyObject* time = nullptr;             // owned: the `time` module as exec imported it, or null
  PyObject* perf_counter_ns = nullptr;  // owned: its perf_counter_ns, the interpreter's builtin
  PyObject* name = nullptr;             // owned: "perf_counter_ns"
};
extern InterpreterClock interpreter_clock;

// Imports `time` and keeps it and its perf_counter_ns when both are the interpreter's own (once
// per shared library, by the exec of a module that reads the clock). False with an exception set only when the import itself failed.
bool find_interpreter_clock();

// Whether `time` is the interpreter's module with its own perf_counter_ns still in place. Two
// identity tests and a dictionary lookup; any doubt is a false result, with nothing pending.
bool is_interpreter_clock(PyObject* time);

// The clock perf_counter_ns() reads, converted the same way, with the same errors.
inline bool read_perf_counter_ns(std::int64_t* ns) {
  PyTime_t t;
  if (PyTime_PerfCounter(&t) < 0) return false;
  *ns = t;
  return true;
}

}  // namespace frame
