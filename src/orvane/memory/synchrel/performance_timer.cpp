// PerformanceTimer: a stopwatch over time.perf_counter_ns(), with `time` imported afresh (a
// sys.modules lookup) at every reading.
#include "module_frame/frame.hpp"
#include "orvane/memory/synchrel/performance_timer.hpp"
#include "orvane/memory/synchrel/synchrel_module.hpp"

#include <cstdint>

namespace synchrel {
namespace {

using frame::OwnedRef;

struct PerformanceTimerObject {
  PyObject_HEAD
  std::int64_t start_ns;  // perf_counter_ns() at the last start(), 0 before
};

PerformanceTimerObject* as_timer(PyObject* self) {
  return reinterpret_cast<PerformanceTimerObject*>(self);
}

PyObject* time_name = nullptr;   // constants.time_name, once exec built it
PyObject* clock_name = nullptr;  // constants.perf_counter_ns_name
// The interpreter's own `time` module and its perf_counter_ns, as exec found them (borrowed from
// frame::interpreter_clock, which keeps them for the process); nullptr when they were not the
// interpreter's own then.
PyObject* own_time = nullptr;
PyObject* own_clock = nullptr;

// Whether sys.modules['time'] and its perf_counter_ns are known to be own_time and own_clock
// still. It is set only after looking both up, and a dictionary watcher on sys.modules and on
// the time module's namespace clears it on any change that may concern either entry; while it
// is set, a reading needs no lookup.
bool clock_known_own = false;
PyObject* watched_modules = nullptr;  // the sys.modules dictionary under watch (borrowed)

int on_namespace_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
  if (key != nullptr) {
    if (event == PyDict_EVENT_ADDED) return 0;  // a new entry replaces none
    PyObject* name = dict == watched_modules ? time_name : clock_name;
    if (PyUnicode_CheckExact(key) && key != name && PyUnicode_Compare(key, name) != 0) return 0;
  }
  // That entry, a key that compares by its own __eq__, or the whole dictionary changed.
  clock_known_own = false;
  return 0;
}

// sys.modules['time'] as it is now (borrowed), importing it only when the entry is missing.
PyObject* current_time_module(OwnedRef* imported) {
  PyObject* time = PyDict_GetItemWithError(PyImport_GetModuleDict(), time_name);
  if (time != nullptr || PyErr_Occurred()) return time;
  *imported = OwnedRef::steal(PyImport_Import(time_name));
  return imported->get();
}

// True when `time` and its perf_counter_ns are still the objects exec found: then calling it
// would only read the clock, which is done here directly.
bool clock_is_own(PyObject* time) {
  if (time != own_time || !Py_IS_TYPE(time, &PyModule_Type)) return false;
  PyObject* clock = PyDict_GetItemWithError(PyModule_GetDict(time), clock_name);
  if (clock == nullptr) PyErr_Clear();  // the attribute lookup of the call reports it
  if (clock != own_clock) return false;
  clock_known_own = watched_modules != nullptr && PyImport_GetModuleDict() == watched_modules;
  return true;
}

// The usual reading: nothing changed since the last lookup.
inline bool clock_still_own() {
  return clock_known_own && PyImport_GetModuleDict() == watched_modules &&
         Py_IS_TYPE(own_time, &PyModule_Type);
}

// The clock as `time` (sys.modules['time'], borrowed) reads it: natively when it is the
// interpreter's own, else by calling its perf_counter_ns.
PyObject* call_clock(PyObject* time) {
  if (clock_is_own(time)) {
    std::int64_t ns;
    if (!frame::read_perf_counter_ns(&ns)) return nullptr;
    return frame::int64_result(ns);
  }
  OwnedRef keep = OwnedRef::take(time);  // the call may drop the module from sys.modules
  return PyObject_CallMethodNoArgs(time, clock_name);
}

PyObject* read_clock() {
  if (clock_still_own()) [[likely]] {
    std::int64_t ns;
    if (!frame::read_perf_counter_ns(&ns)) return nullptr;
    return frame::int64_result(ns);
  }
  OwnedRef imported;
  PyObject* time = current_time_module(&imported);
  if (time == nullptr) return nullptr;
  return call_clock(time);
}

// Finds the interpreter's `time` module (imported by exec before the classes' methods are made)
// and its perf_counter_ns, when they are the built-in ones, and watches the two namespaces that
// hold them. Without a free dictionary watcher every reading looks them up.
bool find_own_clock() {
  time_name = constants.time_name;
  clock_name = constants.perf_counter_ns_name;
  if (!frame::find_interpreter_clock()) return false;
  if (frame::interpreter_clock.time == nullptr) return true;
  own_time = frame::interpreter_clock.time;
  own_clock = frame::interpreter_clock.perf_counter_ns;
  int watcher = PyDict_AddWatcher(on_namespace_change);
  PyObject* modules = PyImport_GetModuleDict();
  if (watcher < 0 || PyDict_Watch(watcher, modules) < 0 ||
      PyDict_Watch(watcher, PyModule_GetDict(own_time)) < 0) {
    PyErr_Clear();
    return true;
  }
  watched_modules = modules;
  return true;
}

PyObject* Timer_start(PyObject* self, PyObject* const*) {
  OwnedRef now = OwnedRef::steal(read_clock());
  std::int64_t value;
  if (!now || !frame::to_int64(now.get(), &value)) return nullptr;
  as_timer(self)->start_ns = value;
  Py_RETURN_NONE;
}

// Now minus the start time, as an exact integer subtraction.
PyObject* elapsed_since_start(PyObject* self, std::int64_t now_ns) {
  std::int64_t start_ns = as_timer(self)->start_ns;
  std::int64_t elapsed;
  if (!__builtin_sub_overflow(now_ns, start_ns, &elapsed)) [[likely]] {
    return frame::int64_result(elapsed);
  }
  OwnedRef now = OwnedRef::steal(frame::int64_result(now_ns));
  OwnedRef start = OwnedRef::steal(frame::int64_result(start_ns));
  if (!now || !start) return nullptr;
  return PyNumber_Subtract(now.get(), start.get());
}

PyObject* Timer_elapsed_ns(PyObject* self, PyObject* const*) {
  if (clock_still_own()) [[likely]] {
    std::int64_t now_ns;
    if (!frame::read_perf_counter_ns(&now_ns)) return nullptr;
    return elapsed_since_start(self, now_ns);
  }
  OwnedRef now = OwnedRef::steal(read_clock());
  if (!now) return nullptr;
  // Read after the clock: a replaced perf_counter_ns may run code that restarts this timer.
  OwnedRef start = OwnedRef::steal(frame::int64_result(as_timer(self)->start_ns));
  if (!start) return nullptr;
  return PyNumber_Subtract(now.get(), start.get());
}

// self.elapsed_ns() looked up on the instance, divided as a double.
PyObject* elapsed_scaled(PyObject* self, double divisor) {
  OwnedRef ns;
  if (Py_IS_TYPE(self, &PerformanceTimer_Type)) {
    ns = OwnedRef::steal(Timer_elapsed_ns(self, nullptr));
  } else {
    ns = OwnedRef::steal(PyObject_CallMethodNoArgs(self, constants.elapsed_ns_name));
  }
  double value;
  if (!ns || !frame::to_double(ns.get(), &value)) return nullptr;
  return PyFloat_FromDouble(value / divisor);
}

PyObject* Timer_elapsed_us(PyObject* self, PyObject* const*) {
  return elapsed_scaled(self, 1000.0);
}

PyObject* Timer_elapsed_ms(PyObject* self, PyObject* const*) {
  return elapsed_scaled(self, 1000000.0);
}

PyObject* Timer_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self != nullptr) as_timer(self)->start_ns = 0;
  return self;
}

void Timer_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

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
});

bool add_performance_timer_methods(const char* module_name) {
  return find_own_clock() && frame::add_methods(&PerformanceTimer_Type, kMethods, module_name);
}

}  // namespace synchrel
