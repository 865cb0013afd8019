// LockFreeStatistics: the memory pool's allocation statistics. Twelve public AtomicCounter
// objects carry the figures that callers see; twelve internal atomics mirror them for native
// callers and for the two py_ aliases.
#include "module_frame/frame.hpp"
#include "orvane/memory/synchrel/atomic_counter.hpp"
#include "orvane/memory/synchrel/synchrel_shared.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace synchrel {
namespace {

using frame::Default;
using frame::OwnedRef;
using frame::Param;

constexpr int kCounters = 12;
enum Counter : int {
  kTotalAllocations,
  kTotalDeallocations,
  kCurrentAllocations,
  kBytesAllocated,
  kBytesReserved,
  kPeakAllocations,
  kPeakBytesAllocated,
  kBucketedAllocations,
  kFallbackAllocations,
  kAlignmentPaddingBytes,
  kTotalAllocationTimeNs,
  kTotalDeallocationTimeNs,
};
constexpr const char* kCounterNames[kCounters] = {
    "total_allocations",    "total_deallocations",     "current_allocations",
    "bytes_allocated",      "bytes_reserved",          "peak_allocations",
    "peak_bytes_allocated", "bucketed_allocations",    "fallback_allocations",
    "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns",
};

struct LockFreeStatisticsObject;

// The native operation table, in slot order; usable without the interpreter lock.
struct LockFreeStatisticsOps {
  void (*raise_peak_allocations)(LockFreeStatisticsObject*, std::int64_t);
  void (*raise_peak_bytes_allocated)(LockFreeStatisticsObject*, std::int64_t);
};

struct LockFreeStatisticsObject {
  PyObject_HEAD
  const LockFreeStatisticsOps* ops;
  std::atomic<std::int64_t> internal[kCounters];  // written only atomically
  PyObject* lock;                                 // owned threading.Lock
  PyObject* counters[kCounters];                  // owned; any object, None after `del`
};

LockFreeStatisticsObject* as_stats(PyObject* self) {
  return reinterpret_cast<LockFreeStatisticsObject*>(self);
}

// Raises `peak` to `value` when `value` is strictly greater; concurrent raises never lower it.
void raise_peak(std::atomic<std::int64_t>& peak, std::int64_t value) {
  std::int64_t seen = peak.load(std::memory_order_seq_cst);
  while (value > seen && !peak.compare_exchange_strong(seen, value, std::memory_order_seq_cst)) {
  }
}

void op_raise_peak_allocations(LockFreeStatisticsObject* s, std::int64_t v) {
  raise_peak(s->internal[kPeakAllocations], v);
}
void op_raise_peak_bytes(LockFreeStatisticsObject* s, std::int64_t v) {
  raise_peak(s->internal[kPeakBytesAllocated], v);
}
const LockFreeStatisticsOps kOps = {op_raise_peak_allocations, op_raise_peak_bytes};

PyObject* small_int(int v) {
  static PyObject* cache[2] = {};
  if (cache[v] == nullptr) cache[v] = PyLong_FromLong(v);
  return cache[v];
}

// Calls a counter method and drops the result; false with an exception set on failure. An
// exact AtomicCounter is updated natively (same conversion, no result to box).
bool counter_do(PyObject* counter, CounterMethod m, PyObject* a = nullptr) {
  if (is_exact_counter(counter) && m != CounterMethod::kLoad && m != CounterMethod::kCompareAndSwap &&
      (a != nullptr || m != CounterMethod::kStore)) {
    auto* c = reinterpret_cast<AtomicCounterObject*>(counter);
    std::int64_t v = 1;
    if (a != nullptr && !frame::to_int64(a, &v)) return false;
    if (m == CounterMethod::kIncrement) {
      counter_steps::increment(c, v);
    } else if (m == CounterMethod::kDecrement) {
      counter_steps::decrement(c, v);
    } else {
      counter_steps::store(c, v);
    }
    return true;
  }
  OwnedRef r = OwnedRef::steal(call_counter(counter, m, a));
  return static_cast<bool>(r);
}

// `value > 0` by Python comparison; -1 on error.
int is_positive(PyObject* value) {
  if (PyLong_CheckExact(value)) {
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow != 0 ? overflow > 0 : v > 0;
  }
  return PyObject_RichCompareBool(value, small_int(0), Py_GT);
}

// The compare-and-swap maximum on an exact AtomicCounter, step for step as the Python-level loop.
void raise_exact_peak(PyObject* counter, std::int64_t current) {
  auto* c = reinterpret_cast<AtomicCounterObject*>(counter);
  for (;;) {
    std::int64_t seen = counter_steps::load(c);
    if (current <= seen || counter_steps::compare_and_swap(c, seen, current)) return;
  }
}

// Compare-and-swap maximum on one public counter.
bool raise_public_peak(PyObject* counter, PyObject* current) {
  for (;;) {
    OwnedRef seen = OwnedRef::steal(call_counter(counter, CounterMethod::kLoad));
    if (!seen) return false;
    int not_greater = PyObject_RichCompareBool(current, seen.get(), Py_LE);
    if (not_greater < 0) return false;
    if (not_greater) return true;
    OwnedRef swapped = OwnedRef::steal(call_counter(counter, CounterMethod::kCompareAndSwap,
                                                    seen.get(), current));
    if (!swapped) return false;
    int done = PyObject_IsTrue(swapped.get());
    if (done < 0) return false;
    if (done) return true;
  }
}

PyObject* update_peaks(PyObject* self, PyObject* current_allocs, PyObject* current_bytes) {
  LockFreeStatisticsObject* s = as_stats(self);
  if (!raise_public_peak(s->counters[kPeakAllocations], current_allocs)) return nullptr;
  if (!raise_public_peak(s->counters[kPeakBytesAllocated], current_bytes)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Statistics_update_peaks(PyObject* self, PyObject* const* values) {
  OwnedRef allocs = OwnedRef::steal(frame::to_int_object(values[0], "current_allocs", false));
  if (!allocs) return nullptr;
  OwnedRef bytes = OwnedRef::steal(frame::to_int_object(values[1], "current_bytes", false));
  if (!bytes) return nullptr;
  return update_peaks(self, allocs.get(), bytes.get());
}

PyObject* Statistics_record_allocation(PyObject* self, PyObject* const* values) {
  LockFreeStatisticsObject* s = as_stats(self);
  OwnedRef size = OwnedRef::steal(frame::to_int_object(values[0], "size", false));
  if (!size) return nullptr;
  bool bucketed;
  if (!frame::to_truth(values[1], &bucketed)) return nullptr;
  OwnedRef padding = OwnedRef::steal(frame::to_int_object(values[2], "padding", false));
  if (!padding) return nullptr;
  OwnedRef time_ns = OwnedRef::steal(frame::to_int_object(values[3], "time_ns", false));
  if (!time_ns) return nullptr;

  PyObject** c = s->counters;
  if (!counter_do(c[kTotalAllocations], CounterMethod::kIncrement) ||
      !counter_do(c[kCurrentAllocations], CounterMethod::kIncrement) ||
      !counter_do(c[kBytesAllocated], CounterMethod::kIncrement, size.get()) ||
      !counter_do(c[bucketed ? kBucketedAllocations : kFallbackAllocations],
                  CounterMethod::kIncrement)) {
    return nullptr;
  }
  int positive = is_positive(padding.get());
  if (positive < 0 ||
      (positive && !counter_do(c[kAlignmentPaddingBytes], CounterMethod::kIncrement, padding.get()))) {
    return nullptr;
  }
  positive = is_positive(time_ns.get());
  if (positive < 0 ||
      (positive && !counter_do(c[kTotalAllocationTimeNs], CounterMethod::kIncrement, time_ns.get()))) {
    return nullptr;
  }
  if (Py_IS_TYPE(self, &LockFreeStatistics_Type) && is_exact_counter(c[kCurrentAllocations]) &&
      is_exact_counter(c[kBytesAllocated]) && is_exact_counter(c[kPeakAllocations]) &&
      is_exact_counter(c[kPeakBytesAllocated])) {
    // Every object involved is exactly what this class creates: the same loads and peak
    // updates, natively.
    auto load = [](PyObject* o) {
      return counter_steps::load(reinterpret_cast<AtomicCounterObject*>(o));
    };
    std::int64_t a = load(c[kCurrentAllocations]);
    std::int64_t b = load(c[kBytesAllocated]);
    raise_exact_peak(c[kPeakAllocations], a);
    raise_exact_peak(c[kPeakBytesAllocated], b);
    Py_RETURN_NONE;
  }
  OwnedRef a = OwnedRef::steal(call_counter(c[kCurrentAllocations], CounterMethod::kLoad));
  if (!a) return nullptr;
  OwnedRef b = OwnedRef::steal(call_counter(c[kBytesAllocated], CounterMethod::kLoad));
  if (!b) return nullptr;
  // _update_peaks is looked up on the instance; the class's own cannot be replaced, so an
  // instance of exactly this class takes it directly.
  if (Py_IS_TYPE(self, &LockFreeStatistics_Type)) {
    OwnedRef r = OwnedRef::steal(update_peaks(self, a.get(), b.get()));
    if (!r) return nullptr;
  } else {
    static PyObject* name = PyUnicode_InternFromString("_update_peaks");
    PyObject* args[3] = {self, a.get(), b.get()};
    OwnedRef r = OwnedRef::steal(PyObject_VectorcallMethod(
        name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* Statistics_record_deallocation(PyObject* self, PyObject* const* values) {
  LockFreeStatisticsObject* s = as_stats(self);
  OwnedRef size = OwnedRef::steal(frame::to_int_object(values[0], "size", false));
  if (!size) return nullptr;
  OwnedRef time_ns = OwnedRef::steal(frame::to_int_object(values[1], "time_ns", false));
  if (!time_ns) return nullptr;
  PyObject** c = s->counters;
  if (!counter_do(c[kTotalDeallocations], CounterMethod::kIncrement) ||
      !counter_do(c[kCurrentAllocations], CounterMethod::kDecrement) ||
      !counter_do(c[kBytesAllocated], CounterMethod::kDecrement, size.get())) {
    return nullptr;
  }
  int positive = is_positive(time_ns.get());
  if (positive < 0 ||
      (positive && !counter_do(c[kTotalDeallocationTimeNs], CounterMethod::kIncrement, time_ns.get()))) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The internal updates are single atomic instructions and run with the interpreter lock held:
// releasing it would cost many times the work.
PyObject* Statistics_py_record_allocation(PyObject* self, PyObject* const* values) {
  LockFreeStatisticsObject* s = as_stats(self);
  OwnedRef size_obj = OwnedRef::steal(frame::to_int_object(values[0], "size", false));
  if (!size_obj) return nullptr;
  bool bucketed;
  if (!frame::to_truth(values[1], &bucketed)) return nullptr;
  OwnedRef padding_obj = OwnedRef::steal(frame::to_int_object(values[2], "padding", false));
  if (!padding_obj) return nullptr;
  OwnedRef time_obj = OwnedRef::steal(frame::to_int_object(values[3], "time_ns", false));
  if (!time_obj) return nullptr;
  std::int64_t size, padding, time_ns;
  if (!frame::to_int64(size_obj.get(), &size) || !frame::to_int64(padding_obj.get(), &padding) ||
      !frame::to_int64(time_obj.get(), &time_ns)) {
    return nullptr;
  }
  auto& in = s->internal;
  in[kTotalAllocations].fetch_add(1);
  std::int64_t current = wrap_add(in[kCurrentAllocations].fetch_add(1), 1);
  std::int64_t bytes = wrap_add(in[kBytesAllocated].fetch_add(size), size);
  in[bucketed ? kBucketedAllocations : kFallbackAllocations].fetch_add(1);
  if (padding > 0) in[kAlignmentPaddingBytes].fetch_add(padding);
  if (time_ns > 0) in[kTotalAllocationTimeNs].fetch_add(time_ns);
  s->ops->raise_peak_allocations(s, current);
  s->ops->raise_peak_bytes_allocated(s, bytes);

  PyObject** c = s->counters;
  if (!counter_do(c[kTotalAllocations], CounterMethod::kIncrement) ||
      !counter_do(c[kCurrentAllocations], CounterMethod::kIncrement) ||
      !counter_do(c[kBytesAllocated], CounterMethod::kIncrement, size_obj.get())) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* Statistics_py_record_deallocation(PyObject* self, PyObject* const* values) {
  LockFreeStatisticsObject* s = as_stats(self);
  OwnedRef size_obj = OwnedRef::steal(frame::to_int_object(values[0], "size", false));
  if (!size_obj) return nullptr;
  OwnedRef time_obj = OwnedRef::steal(frame::to_int_object(values[1], "time_ns", false));
  if (!time_obj) return nullptr;
  std::int64_t size, time_ns;
  if (!frame::to_int64(size_obj.get(), &size) || !frame::to_int64(time_obj.get(), &time_ns)) {
    return nullptr;
  }
  auto& in = s->internal;
  in[kTotalDeallocations].fetch_add(1);
  in[kCurrentAllocations].fetch_sub(1);
  in[kBytesAllocated].fetch_sub(size);
  if (time_ns > 0) in[kTotalDeallocationTimeNs].fetch_add(time_ns);

  PyObject** c = s->counters;
  if (!counter_do(c[kTotalDeallocations], CounterMethod::kIncrement) ||
      !counter_do(c[kCurrentAllocations], CounterMethod::kDecrement) ||
      !counter_do(c[kBytesAllocated], CounterMethod::kDecrement, size_obj.get())) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* ratio_text(PyObject* bucketed, PyObject* total) {
  static PyObject* spec = PyUnicode_InternFromString(".1f");
  static PyObject* hundred = PyFloat_FromDouble(100.0);
  OwnedRef ratio;
  int positive = is_positive(total);
  if (positive < 0) return nullptr;
  if (positive) {
    OwnedRef quotient = OwnedRef::steal(PyNumber_TrueDivide(bucketed, total));
    if (!quotient) return nullptr;
    ratio = OwnedRef::steal(PyNumber_Multiply(quotient.get(), hundred));
  } else {
    ratio = OwnedRef::steal(PyFloat_FromDouble(0.0));
  }
  if (!ratio) return nullptr;
  OwnedRef text = OwnedRef::steal(PyObject_Format(ratio.get(), spec));
  if (!text) return nullptr;
  return PyUnicode_FromFormat("%U%%", text.get());
}

PyObject* average(PyObject* total_time, PyObject* count) {
  int positive = is_positive(count);
  if (positive < 0) return nullptr;
  return positive ? PyNumber_TrueDivide(total_time, count) : PyFloat_FromDouble(0.0);
}

// Integers whose magnitude stays below 2^53 convert to doubles exactly, so a double division
// gives the same correctly rounded quotient as Python's int / int.
constexpr std::int64_t kExactDouble = std::int64_t{1} << 53;
bool exact_in_double(std::int64_t v) { return v > -kExactDouble && v < kExactDouble; }

PyObject* percent_text(double ratio) {
  char* text = PyOS_double_to_string(ratio, 'f', 1, 0, nullptr);
  if (text == nullptr) return nullptr;
  PyObject* result = PyUnicode_FromFormat("%s%%", text);
  PyMem_Free(text);
  return result;
}

// The derived figures from native counter values; nullptr without an exception when they need
// Python's arbitrary-precision arithmetic instead.
bool native_derived(const std::int64_t* n, OwnedRef* ratio, OwnedRef* avg_alloc,
                    OwnedRef* avg_dealloc) {
  std::int64_t total = n[kTotalAllocations], deallocs = n[kTotalDeallocations];
  for (int i : {kTotalAllocations, kTotalDeallocations, kBucketedAllocations,
                kTotalAllocationTimeNs, kTotalDeallocationTimeNs}) {
    if (!exact_in_double(n[i])) return false;
  }
  double r = total > 0 ? static_cast<double>(n[kBucketedAllocations]) / static_cast<double>(total) * 100.0 : 0.0;
  *ratio = OwnedRef::steal(percent_text(r));
  *avg_alloc = OwnedRef::steal(PyFloat_FromDouble(
      total > 0 ? static_cast<double>(n[kTotalAllocationTimeNs]) / static_cast<double>(total) : 0.0));
  *avg_dealloc = OwnedRef::steal(PyFloat_FromDouble(
      deallocs > 0 ? static_cast<double>(n[kTotalDeallocationTimeNs]) / static_cast<double>(deallocs)
                   : 0.0));
  return true;
}

PyObject* Statistics_get_snapshot(PyObject* self, PyObject* const*) {
  LockFreeStatisticsObject* s = as_stats(self);
  OwnedRef v[kCounters];
  std::int64_t native[kCounters];
  bool all_native = true;
  for (int i = 0; i < kCounters; ++i) {
    if (is_exact_counter(s->counters[i])) {
      native[i] = counter_steps::load(reinterpret_cast<AtomicCounterObject*>(s->counters[i]));
      v[i] = OwnedRef::steal(PyLong_FromLongLong(native[i]));
    } else {
      all_native = false;
      v[i] = OwnedRef::steal(call_counter(s->counters[i], CounterMethod::kLoad));
    }
    if (!v[i]) return nullptr;
  }
  OwnedRef ratio, avg_alloc, avg_dealloc;
  if (!(all_native && native_derived(native, &ratio, &avg_alloc, &avg_dealloc))) {
    ratio = OwnedRef::steal(ratio_text(v[kBucketedAllocations].get(), v[kTotalAllocations].get()));
    if (!ratio) return nullptr;
    avg_alloc = OwnedRef::steal(average(v[kTotalAllocationTimeNs].get(), v[kTotalAllocations].get()));
    if (!avg_alloc) return nullptr;
    avg_dealloc = OwnedRef::steal(
        average(v[kTotalDeallocationTimeNs].get(), v[kTotalDeallocations].get()));
  }
  if (!ratio || !avg_alloc || !avg_dealloc) return nullptr;
  static PyObject* mode = PyUnicode_InternFromString("lock-free C11 atomics");
  struct Entry { const char* key; PyObject* value; };
  const Entry entries[] = {
      {"total_allocations", v[kTotalAllocations].get()},
      {"total_deallocations", v[kTotalDeallocations].get()},
      {"current_allocations", v[kCurrentAllocations].get()},
      {"bytes_allocated", v[kBytesAllocated].get()},
      {"bytes_reserved", v[kBytesReserved].get()},
      {"peak_allocations", v[kPeakAllocations].get()},
      {"peak_bytes_allocated", v[kPeakBytesAllocated].get()},
      {"bucketed_allocations", v[kBucketedAllocations].get()},
      {"fallback_allocations", v[kFallbackAllocations].get()},
      {"bucketed_allocation_ratio", ratio.get()},
      {"alignment_padding_bytes", v[kAlignmentPaddingBytes].get()},
      {"average_allocation_time_ns", avg_alloc.get()},
      {"average_deallocation_time_ns", avg_dealloc.get()},
      {"allocation_mode", mode},
  };
  static PyObject* keys[std::size(entries)] = {};
#if PY_VERSION_HEX < 0x030D0000
  OwnedRef dict = OwnedRef::steal(_PyDict_NewPresized(std::size(entries)));
#else
  OwnedRef dict = OwnedRef::steal(PyDict_New());
#endif
  if (!dict) return nullptr;
  for (size_t i = 0; i < std::size(entries); ++i) {
    if (keys[i] == nullptr && (keys[i] = PyUnicode_InternFromString(entries[i].key)) == nullptr) {
      return nullptr;
    }
    if (PyDict_SetItem(dict.get(), keys[i], entries[i].value) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* Statistics_reset(PyObject* self, PyObject* const*) {
  LockFreeStatisticsObject* s = as_stats(self);
  frame::WithBlock locked;
  if (!locked.enter(s->lock)) return nullptr;
  for (auto& counter : s->internal) counter.exchange(0, std::memory_order_seq_cst);
  for (PyObject* counter : s->counters) {
    if (!counter_do(counter, CounterMethod::kStore, small_int(0))) return nullptr;
  }
  if (!locked.leave()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Statistics_new(PyTypeObject* type, PyObject*, PyObject*) {
  OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  LockFreeStatisticsObject* s = as_stats(self.get());
  s->ops = &kOps;
  for (auto& counter : s->internal) new (&counter) std::atomic<std::int64_t>(0);
  s->lock = Py_NewRef(Py_None);
  for (PyObject*& counter : s->counters) counter = Py_NewRef(Py_None);
  PyObject* lock = new_lock();
  if (lock == nullptr) return nullptr;
  Py_SETREF(s->lock, lock);
  for (PyObject*& counter : s->counters) {
    PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounter_Type), small_int(0));
    if (made == nullptr) return nullptr;
    Py_SETREF(counter, made);
  }
  return self.release();
}

int Statistics_traverse(PyObject* self, visitproc visit, void* arg) {
  LockFreeStatisticsObject* s = as_stats(self);
  Py_VISIT(s->lock);
  for (PyObject* counter : s->counters) Py_VISIT(counter);
  return 0;
}

int Statistics_clear(PyObject* self) {
  LockFreeStatisticsObject* s = as_stats(self);
  Py_SETREF(s->lock, Py_NewRef(Py_None));
  for (PyObject*& counter : s->counters) Py_SETREF(counter, Py_NewRef(Py_None));
  return 0;
}

void Statistics_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  LockFreeStatisticsObject* s = as_stats(self);
  Py_CLEAR(s->lock);
  for (PyObject*& counter : s->counters) Py_CLEAR(counter);
  Py_TYPE(self)->tp_free(self);
}

PyObject* get_counter(PyObject* self, void* closure) {
  return Py_NewRef(as_stats(self)->counters[reinterpret_cast<std::intptr_t>(closure)]);
}

int set_counter(PyObject* self, PyObject* value, void* closure) {
  // Any object may be assigned; deleting stores None.
  Py_SETREF(as_stats(self)->counters[reinterpret_cast<std::intptr_t>(closure)],
            Py_NewRef(value != nullptr ? value : Py_None));
  return 0;
}

#define COUNTER_ATTR(i) {kCounterNames[i], get_counter, set_counter, nullptr, reinterpret_cast<void*>(i)}
PyGetSetDef Statistics_getset[] = {
    COUNTER_ATTR(0), COUNTER_ATTR(1), COUNTER_ATTR(2),  COUNTER_ATTR(3),
    COUNTER_ATTR(4), COUNTER_ATTR(5), COUNTER_ATTR(6),  COUNTER_ATTR(7),
    COUNTER_ATTR(8), COUNTER_ATTR(9), COUNTER_ATTR(10), COUNTER_ATTR(11),
    {nullptr},
};
#undef COUNTER_ATTR

constexpr Param kRecordAllocation1[] = {
    {"size", {}, "int"}, {"is_bucketed", Default::of(true), "bool"},
    {"padding", Default::of(0), "int"}, {"time_ns", Default::of(0), "int"}};
constexpr Param kPyRecordAllocation[] = {
    {"size", {}, "int"}, {"is_bucketed", {}, "bool"},
    {"padding", Default::of(0), "int"}, {"time_ns", Default::of(0), "int"}};
constexpr Param kRecordDeallocation[] = {{"size", {}, "int"}, {"time_ns", Default::of(0), "int"}};
constexpr Param kUpdatePeaks[] = {{"current_allocs", {}, "int"}, {"current_bytes", {}, "int"}};

// The aliases keep the first definitions of the two record methods; the names themselves are
// then rebound to the second definitions.
const frame::FunctionDef kFirstRecordAllocation = {
    "record_allocation", "LockFreeStatistics.record_allocation",
    "Record allocation event.\n\nUpdates both the internal atomics and the public counters.",
    kPyRecordAllocation, nullptr, Statistics_py_record_allocation};
const frame::FunctionDef kFirstRecordDeallocation = {
    "record_deallocation", "LockFreeStatistics.record_deallocation",
    "Record deallocation event.\n\nUpdates both the internal atomics and the public counters.",
    kRecordDeallocation, nullptr, Statistics_py_record_deallocation};

const frame::FunctionDef kLaterMethods[] = {
    {"_update_peaks", "LockFreeStatistics._update_peaks",
     "Update peak values using compare-and-swap.\n\n"
     "Python-level form of the internal peak updates.\n\n"
     "Args:\n    current_allocs: Current allocation count\n"
     "    current_bytes: Current bytes allocated",
     kUpdatePeaks, "None", Statistics_update_peaks},
    {"record_allocation", "LockFreeStatistics.record_allocation",
     "Record an allocation event.\n\n"
     "Args:\n    size: Size of allocation in bytes\n"
     "    is_bucketed: Whether allocation came from bucketed pool\n"
     "    padding: Alignment padding bytes used\n"
     "    time_ns: Time taken for allocation in nanoseconds",
     kRecordAllocation1, "None", Statistics_record_allocation},
    {"record_deallocation", "LockFreeStatistics.record_deallocation",
     "Record a deallocation event.\n\n"
     "Args:\n    size: Size of deallocation in bytes\n"
     "    time_ns: Time taken for deallocation in nanoseconds",
     kRecordDeallocation, "None", Statistics_record_deallocation},
    {"get_snapshot", "LockFreeStatistics.get_snapshot",
     "Get atomic snapshot of statistics.\n\nReturns a dictionary with all statistics.", {}, "dict",
     Statistics_get_snapshot},
    {"reset", "LockFreeStatistics.reset", "Reset all statistics to zero.", {}, nullptr,
     Statistics_reset},
};

constexpr const char* kDoc =
    "LockFreeStatistics(*args, **kwargs)\n--\n\n"
    "Lock-free statistics collection using atomic counters.\n"
    "\n"
    "All update operations are lock-free; the snapshot uses minimal locking.\n"
    "\n"
    "Performance goals: record_allocation < 100 ns (against 2-3 us with locks),\n"
    "get_snapshot < 500 ns.";

}  // namespace

PyTypeObject LockFreeStatistics_Type = frame::extension_type({
    .name = "orvane.memory.synchrel.LockFreeStatistics",
    .basicsize = sizeof(LockFreeStatisticsObject),
    .doc = kDoc,
    .new_instance = Statistics_new,
    .dealloc = Statistics_dealloc,
    .traverse = Statistics_traverse,
    .clear = Statistics_clear,
    .getset = Statistics_getset,
});

bool add_lockfree_statistics_methods(const char* module_name) {
  PyTypeObject* t = &LockFreeStatistics_Type;
  if (!frame::add_method(t, kFirstRecordAllocation, module_name) ||
      !frame::add_method(t, kFirstRecordDeallocation, module_name) ||
      !frame::add_alias(t, "py_record_allocation", "record_allocation") ||
      !frame::add_alias(t, "py_record_deallocation", "record_deallocation")) {
    return false;
  }
  for (const frame::FunctionDef& def : kLaterMethods) {
    if (!frame::add_method(t, def, module_name)) return false;
  }
  return true;
}

}  // namespace synchrel
