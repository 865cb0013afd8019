// PerformanceTimer: a stopwatch over time.perf_counter_ns(), with `time` imported afresh (a
// sys.modules lookup, frame::import_time) at every reading; whether the clock is then read
// natively follows perf_counter.hpp.
#include "module_frame/conversions.hpp"
#include "module_frame/extension_type.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/perf_counter.hpp"
#include "module_frame/type_publishing.hpp"
#include "orvane/memory/synchrel/performance_timer.hpp"
#include "orvane/memory/synchrel/synchrel_module.hpp"

#include <cstdint>

namespace synchrel {
namespace {

using frame::OwnedRef;

// Measures intervals by keeping one signed 64-bit clock reading per instance and subtracting it
// from a fresh one. start() overwrites the stored reading, elapsed_ns() does the subtraction, and
// elapsed_us() and elapsed_ms() scale its result as a double. Reading the timer leaves the start
// in place, so several readings can follow one start(). No flag records whether start() has run:
// before it, the subtraction uses 0 and yields the raw clock value.
struct PerformanceTimerObject {
  PyObject_HEAD
  std::int64_t start_ns;  // perf_counter_ns() at the last start(), 0 before
};

PerformanceTimerObject* as_timer(PyObject* self) {
  return reinterpret_cast<PerformanceTimerObject*>(self);
}

PyObject* Timer_start(PyObject* self, PyObject* const*) {
  OwnedRef now = OwnedRef::steal(frame::imported_perf_counter_ns());
  std::int64_t value;
  // The reading must arrive and fit 64 bits before anything is stored, so a failed start() leaves
  // the earlier start time in force.
  if (!now || !frame::to_int64(now.get(), &value)) return nullptr;
  as_timer(self)->start_ns = value;
  Py_RETURN_NONE;
}

// Now minus the start time, as an exact integer subtraction.
PyObject* elapsed_since_start(PyObject* self, std::int64_t now_ns) {
  std::int64_t start_ns = as_timer(self)->start_ns;
  std::int64_t elapsed;
  // A replaced clock may have stored a negative start. With now 9223372036854775807 and start -1
  // the difference is one past the int64 maximum, so the subtraction is redone on Python integers,
  // which cannot overflow.
  if (!__builtin_sub_overflow(now_ns, start_ns, &elapsed)) [[likely]] {
    return frame::int64_result(elapsed);
  }
  OwnedRef now = OwnedRef::steal(frame::int64_result(now_ns));
  OwnedRef start = OwnedRef::steal(frame::int64_result(start_ns));
  if (!now || !start) return nullptr;
  return PyNumber_Subtract(now.get(), start.get());
}

PyObject* Timer_elapsed_ns(PyObject* self, PyObject* const*) {
  OwnedRef time = frame::import_time();
  if (!time) return nullptr;
  if (frame::is_interpreter_clock(time.get())) [[likely]] {
    std::int64_t now_ns;
    if (!frame::read_perf_counter_ns(&now_ns)) return nullptr;
    return elapsed_since_start(self, now_ns);
  }
  // The reading stays a Python object on this path, so a value wider than 64 bits is subtracted
  // without being narrowed first.
  OwnedRef now = OwnedRef::steal(frame::perf_counter_ns_of(time.get()));
  if (!now) return nullptr;
  // Read after the clock: a replaced perf_counter_ns may run code that restarts this timer.
  OwnedRef start = OwnedRef::steal(frame::int64_result(as_timer(self)->start_ns));
  if (!start) return nullptr;
  return PyNumber_Subtract(now.get(), start.get());
}

// self.elapsed_ns() looked up on the instance, divided as a double.
PyObject* elapsed_scaled(PyObject* self, double divisor) {
  OwnedRef ns;
  // A subclass may override elapsed_ns, and the method call lets that override decide the
  // microsecond and millisecond results too. An exact instance skips the lookup.
  if (Py_IS_TYPE(self, &PerformanceTimer_Type)) {
    ns = OwnedRef::steal(Timer_elapsed_ns(self, nullptr));
  } else {
    ns = OwnedRef::steal(PyObject_CallMethodNoArgs(self, constants.elapsed_ns_name));
  }
  double value;
  if (!ns || !frame::to_double(ns.get(), &value)) return nullptr;
  // An elapsed 1500000 ns becomes 1500.0 with divisor 1000.0 and 1.5 with 1000000.0. A double
  // holds whole nanoseconds exactly only up to 2^53, about 104 days.
  return PyFloat_FromDouble(value / divisor);
}

PyObject* Timer_elapsed_us(PyObject* self, PyObject* const*) {
  return elapsed_scaled(self, 1000.0);
}

PyObject* Timer_elapsed_ms(PyObject* self, PyObject* const*) {
  return elapsed_scaled(self, 1000000.0);
}

// Positional and keyword arguments are accepted and ignored.
PyObject* Timer_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self != nullptr) as_timer(self)->start_ns = 0;
  return self;
}

void Timer_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

// "PerformanceTimer(start_ns=...)": the clock reading of the last start(), 0 before the first;
// the clock is not read (that may be Python code).
PyObject* Timer_repr(PyObject* self) {
  return frame::state_repr(self, "start_ns=%lld", static_cast<long long>(as_timer(self)->start_ns));
}

constexpr const char* kDoc =
    "PerformanceTimer(*args, **kwargs)\n--\n\nHigh-resolution timer for performance measurement.";

const frame::FunctionDef kMethods[] = {
    {"start", "PerformanceTimer.start", "Start timing.", {}, nullptr, Timer_start},
    {"elapsed_ns", "PerformanceTimer.elapsed_ns", "Get elapsed time in nanoseconds.", {}, "int",
     Timer_elapsed_ns},
    {"elapsed_us", "PerformanceTimer.elapsed_us", "Get elapsed time in microseconds.", {}, "float",
     Timer_elapsed_us},
    {"elapsed_ms", "PerformanceTimer.elapsed_ms", "Get elapsed time in milliseconds.", {}, "float",
     Timer_elapsed_ms},
};

}  // namespace

PyTypeObject PerformanceTimer_Type = frame::extension_type({
    .name = "orvane.memory.synchrel.PerformanceTimer",
    .basicsize = sizeof(PerformanceTimerObject),
    .doc = kDoc,
    .new_instance = Timer_new,
    .dealloc = Timer_dealloc,
    .repr = Timer_repr,
});

bool add_performance_timer_methods(const char* module_name) {
  // The && makes the clock lookup a precondition: if it fails, no methods are added.
  return frame::find_interpreter_clock() && frame::add_methods(&PerformanceTimer_Type, kMethods, module_name);
}

}  // namespace synchrel
