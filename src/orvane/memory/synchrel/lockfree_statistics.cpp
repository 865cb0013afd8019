// LockFreeStatistics: the memory pool's allocation statistics. Twelve public AtomicCounter
// objects carry the figures that callers see; twelve internal atomics mirror them for the two
// py_ aliases.
#include "orvane/memory/synchrel/fixed_decimal.hpp"
#include "module_frame/argument_binding.hpp"
#include "module_frame/constants.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/extension_type.hpp"
#include "module_frame/held_references.hpp"
#include "module_frame/lock_section.hpp"
#include "module_frame/module_namespace.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/type_publishing.hpp"
#include "orvane/memory/synchrel/lockfree_statistics.hpp"

#include "orvane/memory/synchrel/atomic_counter.hpp"
#include "orvane/memory/synchrel/synchrel_module.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <span>
#include <cstdint>
#include <cstring>

namespace synchrel {
namespace {

using counters::Method;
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
// The snapshot's keys, in order, and where each value comes from: the one table for the key
// list, the native snapshot and its fallback.
enum class Source { kCount, kRatio, kAverageAllocation, kAverageDeallocation, kMode };
struct SnapshotField {
  const char* key;
  Source source;
  int counter = -1;  // kCount: whose count
};
constexpr SnapshotField kSnapshotFields[] = {
    {"total_allocations", Source::kCount, kTotalAllocations},
    {"total_deallocations", Source::kCount, kTotalDeallocations},
    {"current_allocations", Source::kCount, kCurrentAllocations},
    {"bytes_allocated", Source::kCount, kBytesAllocated},
    {"bytes_reserved", Source::kCount, kBytesReserved},
    {"peak_allocations", Source::kCount, kPeakAllocations},
    {"peak_bytes_allocated", Source::kCount, kPeakBytesAllocated},
    {"bucketed_allocations", Source::kCount, kBucketedAllocations},
    {"fallback_allocations", Source::kCount, kFallbackAllocations},
    {"bucketed_allocation_ratio", Source::kRatio},
    {"alignment_padding_bytes", Source::kCount, kAlignmentPaddingBytes},
    {"average_allocation_time_ns", Source::kAverageAllocation},
    {"average_deallocation_time_ns", Source::kAverageDeallocation},
    {"allocation_mode", Source::kMode},
};
static_assert(std::size(kSnapshotFields) == kSnapshotKeys);

// The counters that the snapshot shows only through an average.
struct TimeCounter {
  int counter;
  const char* name;
};
constexpr TimeCounter kTimeCounters[] = {
    {kTotalAllocationTimeNs, "total_allocation_time_ns"},
    {kTotalDeallocationTimeNs, "total_deallocation_time_ns"},
};

// Each counter's attribute name, by Counter: its snapshot key, or its name above.
constexpr std::array<const char*, kCounters> counter_names() {
  std::array<const char*, kCounters> names{};
  for (const SnapshotField& field : kSnapshotFields) {
    if (field.source == Source::kCount) names[field.counter] = field.key;
  }
  for (const TimeCounter& time : kTimeCounters) names[time.counter] = time.name;
  return names;
}
constexpr std::array<const char*, kCounters> kCounterNames = counter_names();
static_assert(std::ranges::none_of(kCounterNames, [](const char* name) { return name == nullptr; }),
              "every counter named once");

struct LockFreeStatisticsObject {
  PyObject_HEAD
  std::atomic<std::int64_t> internal[kCounters];  // written only atomically
  PyObject* lock;                                 // owned threading.Lock
  PyObject* counters[kCounters];                  // owned; any object, None after `del`
  // The ints of the last snapshot, by counter, with their values: a count unchanged since then
  // gives the same object again (design note 19). Used only with the interpreter lock held.
  PyObject* boxed[kCounters];                     // owned; None until a snapshot boxed one
  std::int64_t boxed_value[kCounters];
  // A snapshot from native counters follows from their counts alone. Counts read by two
  // snapshots in a row make the second keep a private copy (never handed out, so nobody changes
  // it); while the counts stay the same, a snapshot is a copy of it.
  PyObject* last_snapshot;                        // owned dict or None
  std::int64_t last_counts[kCounters];            // the counts of last_snapshot
  std::int64_t seen_counts[kCounters];            // the counts of the latest native snapshot
  bool seen;                                      // seen_counts was written
};

LockFreeStatisticsObject* as_stats(PyObject* self) {
  return reinterpret_cast<LockFreeStatisticsObject*>(self);
}

// `value > 0` by Python comparison; -1 on error. Exact ints (every converted argument) are
// compared natively.
int is_positive(PyObject* value) {
  if (PyLong_CheckExact(value)) {
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow != 0 ? overflow > 0 : v > 0;
  }
  return PyObject_RichCompareBool(value, constants.zero, Py_GT);
}

// The counter in field `k`, held: a call into Python may replace the field meanwhile.
OwnedRef counter_at(LockFreeStatisticsObject* s, int k) { return OwnedRef::take(s->counters[k]); }

PyObject* update_peaks(PyObject* self, PyObject* current_allocs, PyObject* current_bytes) {
  LockFreeStatisticsObject* s = as_stats(self);
  if (!counter_calls.raise_to(counter_at(s, kPeakAllocations).get(), current_allocs) ||
      !counter_calls.raise_to(counter_at(s, kPeakBytesAllocated).get(), current_bytes)) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* Statistics_update_peaks(PyObject* self, PyObject* const* values) {
  OwnedRef allocs = OwnedRef::steal(frame::to_int_object(values[0], "current_allocs", false));
  if (!allocs) return nullptr;
  OwnedRef bytes = OwnedRef::steal(frame::to_int_object(values[1], "current_bytes", false));
  if (!bytes) return nullptr;
  return update_peaks(self, allocs.get(), bytes.get());
}

// One recorded event, its arguments converted as the record methods bind them: every `int`
// parameter an exact int, so comparing them with 0 runs no Python code.
struct Event {
  bool allocation;
  bool bucketed = false;
  OwnedRef size, padding, time_ns;
  int padding_positive = 0, time_positive = 0;

  // values: (size, is_bucketed, padding, time_ns) for an allocation, (size, time_ns) otherwise.
  bool read(PyObject* const* values) {
    size = OwnedRef::steal(frame::to_int_object(values[0], "size", false));
    if (!size) return false;
    if (allocation) {
      if (!frame::to_truth(values[1], &bucketed)) return false;
      padding = OwnedRef::steal(frame::to_int_object(values[2], "padding", false));
      if (!padding || (padding_positive = is_positive(padding.get())) < 0) return false;
    }
    time_ns = OwnedRef::steal(frame::to_int_object(values[allocation ? 3 : 1], "time_ns", false));
    return time_ns && (time_positive = is_positive(time_ns.get())) >= 0;
  }
};

// The public counter updates of an event, in the documented order. The `py_` aliases make the
// first three only; the record methods all of them.
bool update_public(LockFreeStatisticsObject* s, const Event& e, bool all) {
  struct Step { int counter; Method method; PyObject* arg; bool run; };
  const Step alloc[] = {
      {kTotalAllocations, Method::kIncrement, nullptr, true},
      {kCurrentAllocations, Method::kIncrement, nullptr, true},
      {kBytesAllocated, Method::kIncrement, e.size.get(), true},
      {e.bucketed ? kBucketedAllocations : kFallbackAllocations, Method::kIncrement, nullptr, all},
      {kAlignmentPaddingBytes, Method::kIncrement, e.padding.get(), all && e.padding_positive},
      {kTotalAllocationTimeNs, Method::kIncrement, e.time_ns.get(), all && e.time_positive},
  };
  const Step dealloc[] = {
      {kTotalDeallocations, Method::kIncrement, nullptr, true},
      {kCurrentAllocations, Method::kDecrement, nullptr, true},
      {kBytesAllocated, Method::kDecrement, e.size.get(), true},
      {kTotalDeallocationTimeNs, Method::kIncrement, e.time_ns.get(), all && e.time_positive},
  };
  for (const Step& step : e.allocation ? std::span<const Step>(alloc) : std::span<const Step>(dealloc)) {
    if (step.run && !counter_calls.apply(s->counters[step.counter], step.method, step.arg)) {
      return false;
    }
  }
  return true;
}

// After an allocation: the peaks follow the current figures, through self._update_peaks.
bool follow_peaks(PyObject* self) {
  LockFreeStatisticsObject* s = as_stats(self);
  PyObject** c = s->counters;
  bool exact_self = Py_IS_TYPE(self, &LockFreeStatistics_Type);
  AtomicCounterObject* current = counter_calls.exact(c[kCurrentAllocations]);
  AtomicCounterObject* bytes = counter_calls.exact(c[kBytesAllocated]);
  AtomicCounterObject* peak = counter_calls.exact(c[kPeakAllocations]);
  AtomicCounterObject* peak_bytes = counter_calls.exact(c[kPeakBytesAllocated]);
  if (exact_self && current && bytes && peak && peak_bytes) {
    // Every object involved is exactly what this class creates: the same loads and peak
    // updates, natively, with no Python code in between.
    const AtomicCounterOps& ops = counter_calls.ops();
    std::int64_t a = ops.load(current);
    std::int64_t b = ops.load(bytes);
    counters::raise_to_maximum(peak->cell, a);
    counters::raise_to_maximum(peak_bytes->cell, b);
    return true;
  }
  OwnedRef a = OwnedRef::steal(counter_calls.call(c[kCurrentAllocations], Method::kLoad));
  if (!a) return false;
  OwnedRef b = OwnedRef::steal(counter_calls.call(c[kBytesAllocated], Method::kLoad));
  if (!b) return false;
  // _update_peaks is looked up on the instance; the class's own cannot be replaced, so an
  // instance of exactly this class takes it directly.
  OwnedRef r;
  if (exact_self) {
    r = OwnedRef::steal(update_peaks(self, a.get(), b.get()));
  } else {
    PyObject* args[3] = {self, a.get(), b.get()};
    r = OwnedRef::steal(PyObject_VectorcallMethod(constants.update_peaks_name, args,
                                                  3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  return static_cast<bool>(r);
}

// The internal atomics of an event, for the `py_` aliases; the interpreter lock stays held, as
// for AtomicCounter (design note 1).
bool update_internal(LockFreeStatisticsObject* s, const Event& e) {
  std::int64_t size, time_ns, padding = 0;
  if (!frame::to_int64(e.size.get(), &size) ||
      (e.allocation && !frame::to_int64(e.padding.get(), &padding)) ||
      !frame::to_int64(e.time_ns.get(), &time_ns)) {
    return false;
  }
  auto& in = s->internal;
  if (e.allocation) {
    in[kTotalAllocations].fetch_add(1);
    std::int64_t current = wrap_add(in[kCurrentAllocations].fetch_add(1), 1);
    std::int64_t bytes = wrap_add(in[kBytesAllocated].fetch_add(size), size);
    in[e.bucketed ? kBucketedAllocations : kFallbackAllocations].fetch_add(1);
    if (padding > 0) in[kAlignmentPaddingBytes].fetch_add(padding);
    if (time_ns > 0) in[kTotalAllocationTimeNs].fetch_add(time_ns);
    counters::raise_to_maximum(in[kPeakAllocations], current);
    counters::raise_to_maximum(in[kPeakBytesAllocated], bytes);
  } else {
    in[kTotalDeallocations].fetch_add(1);
    in[kCurrentAllocations].fetch_sub(1);
    in[kBytesAllocated].fetch_sub(size);
    if (time_ns > 0) in[kTotalDeallocationTimeNs].fetch_add(time_ns);
  }
  return true;
}

// The four record methods: `record_*` update the public counters (and, for an allocation, the
// peaks); the `py_` aliases update the internal atomics, then the first three public counters.
template <bool kAllocation, bool kAlias>
PyObject* Statistics_record(PyObject* self, PyObject* const* values) {
  LockFreeStatisticsObject* s = as_stats(self);
  Event e{kAllocation};
  if (!e.read(values)) return nullptr;
  if (kAlias && !update_internal(s, e)) return nullptr;
  if (!update_public(s, e, !kAlias)) return nullptr;
  if (kAllocation && !kAlias && !follow_peaks(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* ratio_text(PyObject* bucketed, PyObject* total) {
  OwnedRef ratio;
  int positive = is_positive(total);
  if (positive < 0) return nullptr;
  if (positive) {
    OwnedRef quotient = OwnedRef::steal(PyNumber_TrueDivide(bucketed, total));
    if (!quotient) return nullptr;
    ratio = OwnedRef::steal(PyNumber_Multiply(quotient.get(), constants.hundred));
  } else {
    ratio = OwnedRef::steal(PyFloat_FromDouble(0.0));
  }
  if (!ratio) return nullptr;
  OwnedRef text = OwnedRef::steal(PyObject_Format(ratio.get(), constants.ratio_format));
  if (!text) return nullptr;
  return PyUnicode_FromFormat("%U%%", text.get());
}

PyObject* average(PyObject* total_time, PyObject* count) {
  int positive = is_positive(count);
  if (positive < 0) return nullptr;
  return positive ? PyNumber_TrueDivide(total_time, count) : PyFloat_FromDouble(0.0);
}

// format(ratio, ".1f") + "%".
PyObject* percent_text(double ratio) {
  char text[40];
  char* end = fixed_one_decimal(ratio, text);
  if (end == nullptr) [[unlikely]] {
    OwnedRef boxed = OwnedRef::steal(PyFloat_FromDouble(ratio));
    if (!boxed) return nullptr;
    OwnedRef formatted = OwnedRef::steal(PyObject_Format(boxed.get(), constants.ratio_format));
    return formatted ? PyUnicode_FromFormat("%U%%", formatted.get()) : nullptr;
  }
  *end++ = '%';
  Py_ssize_t n = end - text;
  PyObject* result = PyUnicode_New(n, 127);
  if (result != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(result), text, static_cast<size_t>(n));
  return result;
}


// The snapshot dict, each value made in key order by `values` (a new reference or nullptr with
// an exception set): counts by count(i), the derived figures by their own calls.
template <class Values>
PyObject* fill_snapshot(Values& values) {
  DictTemplate::Fill dict(constants.snapshot);
  if (!dict) return nullptr;
  for (const SnapshotField& field : kSnapshotFields) {
    PyObject* value = nullptr;
    switch (field.source) {
      case Source::kCount: value = values.count(field.counter); break;
      case Source::kRatio: value = values.ratio(); break;
      case Source::kAverageAllocation: value = values.average_allocation(); break;
      case Source::kAverageDeallocation: value = values.average_deallocation(); break;
      case Source::kMode:
        if (!dict.keep()) return nullptr;  // the template holds it
        continue;
    }
    if (!dict.add(value)) return nullptr;
  }
  return dict.finish();
}

// A counter's value as an int, the last snapshot's object when the value is unchanged.
PyObject* boxed_count(LockFreeStatisticsObject* s, int i, std::int64_t v) {
#ifndef Py_GIL_DISABLED
  if (s->boxed[i] != Py_None && s->boxed_value[i] == v) return Py_NewRef(s->boxed[i]);
  PyObject* made = frame::int64_result(v);
  if (made == nullptr) return nullptr;
  Py_SETREF(s->boxed[i], Py_NewRef(made));  // drops an int or None: runs no Python code
  s->boxed_value[i] = v;
  return made;
#else
  (void)s;
  (void)i;
  return frame::int64_result(v);
#endif
}

#ifndef Py_GIL_DISABLED
bool same_counts(const std::int64_t* a, const std::int64_t* b) {
  return std::memcmp(a, b, kCounters * sizeof(std::int64_t)) == 0;
}
#endif

// Every counter exactly the native type: the snapshot reads them without calling anything.
bool all_native(LockFreeStatisticsObject* s) {
  for (PyObject* counter : s->counters) {
    if (counter_calls.exact(counter) == nullptr) return false;
  }
  return true;
}

// Integers whose magnitude stays below 2^53 convert to doubles exactly, so a double division
// gives the same correctly rounded quotient as Python's int / int.
constexpr std::int64_t kExactDouble = std::int64_t{1} << 53;
bool exact_in_double(std::int64_t v) { return v > -kExactDouble && v < kExactDouble; }

// The snapshot's values from native counter values, the derived figures in double arithmetic.
struct NativeValues {
  LockFreeStatisticsObject* s;
  const std::int64_t* n;

  // Whether double arithmetic gives what Python's integer arithmetic would.
  bool exact() const {
    for (int i : {kTotalAllocations, kTotalDeallocations, kBucketedAllocations,
                  kTotalAllocationTimeNs, kTotalDeallocationTimeNs}) {
      if (!exact_in_double(n[i])) return false;
    }
    return true;
  }
  PyObject* count(int i) { return boxed_count(s, i, n[i]); }
  PyObject* ratio() {
    std::int64_t total = n[kTotalAllocations];
    return percent_text(total > 0 ? static_cast<double>(n[kBucketedAllocations]) /
                                        static_cast<double>(total) * 100.0
                                  : 0.0);
  }
  PyObject* average_allocation() { return average_of(kTotalAllocationTimeNs, kTotalAllocations); }
  PyObject* average_deallocation() { return average_of(kTotalDeallocationTimeNs, kTotalDeallocations); }
  PyObject* average_of(int time, int count) {
    return PyFloat_FromDouble(
        n[count] > 0 ? static_cast<double>(n[time]) / static_cast<double>(n[count]) : 0.0);
  }
};

// The snapshot's values from whatever the counters' load() returned, in Python arithmetic.
struct LoadedValues {
  OwnedRef* v;
  PyObject* count(int i) { return Py_NewRef(v[i].get()); }
  PyObject* ratio() { return ratio_text(v[kBucketedAllocations].get(), v[kTotalAllocations].get()); }
  PyObject* average_allocation() {
    return average(v[kTotalAllocationTimeNs].get(), v[kTotalAllocations].get());
  }
  PyObject* average_deallocation() {
    return average(v[kTotalDeallocationTimeNs].get(), v[kTotalDeallocations].get());
  }
};

// From native counters: when no count changed since the last snapshot, a copy of the private
// one; nullptr without an exception when Python's integer arithmetic is needed.
PyObject* native_snapshot(LockFreeStatisticsObject* s, const std::int64_t* n) {
  NativeValues values{s, n};
  if (!values.exact()) return nullptr;
#ifndef Py_GIL_DISABLED
  // Copying runs no Python code: the dict holds only ints, str and floats, and allocating the
  // copy at most schedules a collection.
  if (s->last_snapshot != Py_None && same_counts(s->last_counts, n)) {
    return PyDict_Copy(s->last_snapshot);
  }
  if (!s->seen || !same_counts(s->seen_counts, n)) {
    std::memcpy(s->seen_counts, n, sizeof s->seen_counts);
    s->seen = true;
    return fill_snapshot(values);
  }
  OwnedRef made = OwnedRef::steal(fill_snapshot(values));
  if (!made) return nullptr;
  Py_SETREF(s->last_snapshot, Py_NewRef(made.get()));  // drops a dict of ints, str and floats
  std::memcpy(s->last_counts, n, sizeof s->last_counts);
  return PyDict_Copy(made.get());
#else
  return fill_snapshot(values);
#endif
}

PyObject* Statistics_get_snapshot(PyObject* self, PyObject* const*) {
  LockFreeStatisticsObject* s = as_stats(self);
  OwnedRef v[kCounters];
  if (all_native(s)) [[likely]] {
    std::int64_t n[kCounters];
    for (int i = 0; i < kCounters; ++i) {
      n[i] = counter_calls.ops().load(counter_calls.exact(s->counters[i]));
    }
    if (PyObject* dict = native_snapshot(s, n)) return dict;
    if (PyErr_Occurred()) return nullptr;
    for (int i = 0; i < kCounters; ++i) {
      v[i] = OwnedRef::steal(frame::int64_result(n[i]));
      if (!v[i]) return nullptr;
    }
  } else {
    for (int i = 0; i < kCounters; ++i) {
      v[i] = OwnedRef::steal(counter_calls.call(s->counters[i], Method::kLoad));
      if (!v[i]) return nullptr;
    }
  }
  LoadedValues values{v};
  return fill_snapshot(values);
}

// "LockFreeStatistics(total_allocations=3, total_deallocations=1, current_allocations=2,
// bytes_allocated=180)": four of the public counters, each read natively as get_snapshot()
// reads an exact AtomicCounter; a counter that is not exactly one (replaced, None after `del`)
// shows as "?", since asking it would be Python code.
PyObject* Statistics_repr(PyObject* self) {
  constexpr Counter kShown[] = {kTotalAllocations, kTotalDeallocations, kCurrentAllocations, kBytesAllocated};
  OwnedRef shown[std::size(kShown)];
  for (std::size_t i = 0; i < std::size(kShown); ++i) {
    AtomicCounterObject* counter = counter_calls.exact(as_stats(self)->counters[kShown[i]]);
    shown[i] = OwnedRef::steal(counter != nullptr
                                   ? PyUnicode_FromFormat("%lld", static_cast<long long>(counter_calls.ops().load(counter)))
                                   : PyUnicode_FromString("?"));
    if (!shown[i]) return nullptr;
  }
  return frame::state_repr(self, "%s=%U, %s=%U, %s=%U, %s=%U", kCounterNames[kShown[0]], shown[0].get(),
                           kCounterNames[kShown[1]], shown[1].get(), kCounterNames[kShown[2]], shown[2].get(),
                           kCounterNames[kShown[3]], shown[3].get());
}

PyObject* Statistics_reset(PyObject* self, PyObject* const*) {
  LockFreeStatisticsObject* s = as_stats(self);
  // Storing into exactly the native counters is native work; a replaced counter's store() is
  // Python code, and a counter may be replaced while the section waits for the lock.
  auto how = [s] {
    for (PyObject* counter : s->counters) {
      if (counter_calls.exact(counter) == nullptr) return frame::SectionBody::kAny;
    }
    return frame::SectionBody::kNative;
  };
  return frame::locked_section(s->lock, how, [&]() -> PyObject* {
    for (auto& counter : s->internal) counter.exchange(0, std::memory_order_seq_cst);
    for (int i = 0; i < kCounters; ++i) {
      if (!counter_calls.apply(s->counters[i], Method::kStore, constants.zero)) return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// The lock and the twelve counters, all seen by the collector, then the last snapshot's ints
// and dict (never part of a cycle); released in field order.
struct StatisticsReferences {
  static constexpr frame::HeldReference fields[] = {
      {offsetof(LockFreeStatisticsObject, lock), true},
#define COUNTER_FIELD(i) {offsetof(LockFreeStatisticsObject, counters) + (i) * sizeof(PyObject*), true}
      COUNTER_FIELD(0), COUNTER_FIELD(1), COUNTER_FIELD(2), COUNTER_FIELD(3),
      COUNTER_FIELD(4), COUNTER_FIELD(5), COUNTER_FIELD(6), COUNTER_FIELD(7),
      COUNTER_FIELD(8), COUNTER_FIELD(9), COUNTER_FIELD(10), COUNTER_FIELD(11),
#undef COUNTER_FIELD
#define BOXED_FIELD(i) {offsetof(LockFreeStatisticsObject, boxed) + (i) * sizeof(PyObject*), false}
      BOXED_FIELD(0), BOXED_FIELD(1), BOXED_FIELD(2), BOXED_FIELD(3),
      BOXED_FIELD(4), BOXED_FIELD(5), BOXED_FIELD(6), BOXED_FIELD(7),
      BOXED_FIELD(8), BOXED_FIELD(9), BOXED_FIELD(10), BOXED_FIELD(11),
#undef BOXED_FIELD
      {offsetof(LockFreeStatisticsObject, last_snapshot), false},
  };
  static void release_native(PyObject*) {}
};
using Held = frame::HeldReferenceType<StatisticsReferences>;
static_assert(std::size(StatisticsReferences::fields) == 2 * kCounters + 2);

PyObject* Statistics_new(PyTypeObject* type, PyObject*, PyObject*) {
  OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  LockFreeStatisticsObject* s = as_stats(self.get());
  for (auto& counter : s->internal) new (&counter) std::atomic<std::int64_t>(0);
  Held::start_from_none(self.get());
  PyObject* lock = frame::new_threading_lock(module_frame);
  if (lock == nullptr) return nullptr;
  Py_SETREF(s->lock, lock);
  for (PyObject*& counter : s->counters) {
    PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounter_Type), constants.zero);
    if (made == nullptr) return nullptr;
    Py_SETREF(counter, made);
  }
  return self.release();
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
    kPyRecordAllocation, nullptr, Statistics_record<true, true>};
const frame::FunctionDef kFirstRecordDeallocation = {
    "record_deallocation", "LockFreeStatistics.record_deallocation",
    "Record deallocation event.\n\nUpdates both the internal atomics and the public counters.",
    kRecordDeallocation, nullptr, Statistics_record<false, true>};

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
     kRecordAllocation1, "None", Statistics_record<true, false>},
    {"record_deallocation", "LockFreeStatistics.record_deallocation",
     "Record a deallocation event.\n\n"
     "Args:\n    size: Size of deallocation in bytes\n"
     "    time_ns: Time taken for deallocation in nanoseconds",
     kRecordDeallocation, "None", Statistics_record<false, false>},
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

bool prepare_snapshot_keys() {
  for (int i = 0; i < kSnapshotKeys; ++i) {
    if (!frame::intern(&constants.snapshot_keys[i], kSnapshotFields[i].key)) return false;
  }
  if (!constants.snapshot.init(constants.snapshot_keys)) return false;
  for (std::size_t i = 0; i < std::size(kSnapshotFields); ++i) {
    if (kSnapshotFields[i].source == Source::kMode &&
        !constants.snapshot.fix(i, constants.allocation_mode)) {
      return false;
    }
  }
  return true;
}

PyTypeObject LockFreeStatistics_Type = frame::extension_type({
    .name = "orvane.memory.synchrel.LockFreeStatistics",
    .basicsize = sizeof(LockFreeStatisticsObject),
    .doc = kDoc,
    .new_instance = Statistics_new,
    .dealloc = Held::dealloc,
    .traverse = Held::traverse,
    .clear = Held::clear,
    .getset = Statistics_getset,
    .repr = Statistics_repr,
});

bool add_lockfree_statistics_methods(const char* module_name) {
  PyTypeObject* t = &LockFreeStatistics_Type;
  if (!frame::add_method(t, kFirstRecordAllocation, module_name) ||
      !frame::add_method(t, kFirstRecordDeallocation, module_name) ||
      !frame::add_alias(t, "py_record_allocation", "record_allocation") ||
      !frame::add_alias(t, "py_record_deallocation", "record_deallocation")) {
    return false;
  }
  return frame::add_methods(t, kLaterMethods, module_name);
}

}  // namespace synchrel
