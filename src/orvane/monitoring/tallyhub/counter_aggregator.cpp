// CounterAggregator: a fixed native array of counter records behind one threading.Lock per
// instance, and the module orvane.monitoring.tallyhub around it.
#include "module_frame/argument_binding.hpp"
#include "module_frame/constants.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/extension_type.hpp"
#include "module_frame/held_references.hpp"
#include "module_frame/lock_section.hpp"
#include "module_frame/module_imports.hpp"
#include "module_frame/module_lifecycle.hpp"
#include "module_frame/module_namespace.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/type_publishing.hpp"
#include "orvane/monitoring/tallyhub/counter_stats.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tallyhub {

// Turns a stream of numbered values into running statistics, kept in native records and handed to
// Python as dicts. Methods that take an id convert and check their arguments first, then enter a
// locked section to touch the record. The constructor allocates and resets the records and creates
// the lock last; the number of records then stays fixed, which lets the range check run unlocked.
// get_all_stats() locks once per counter rather than once for the whole list.
extern frame::ModuleFrame module_frame;  // defined below; owns the module and its namespace

namespace {

using frame::Default;
using frame::OwnedRef;
using frame::Param;

// Declared ahead of its definition because get_all_stats() and create_aggregator() need the type's
// address, while the definition in turn names the constructor and the Held functions.
extern PyTypeObject CounterAggregator_Type;

// Strong references, built at exec and kept for the process (constants.hpp).
struct Constants {
  PyObject* stats_keys[6] = {};    // "count", "mean", "variance", "std", "min", "max"
  PyObject* get_stats_name = nullptr;  // "get_stats"
};
Constants constants;

bool build_constants() {
  // The order here must match the values array in stats_dict(), which pairs the two by index: slot
  // 4 is "min" in both.
  const char* names[6] = {"count", "mean", "variance", "std", "min", "max"};
  for (int i = 0; i < 6; ++i) {
    if (!frame::intern(&constants.stats_keys[i], names[i])) return false;
  }
  return frame::intern(&constants.get_stats_name, "get_stats");
}

struct CounterAggregatorObject {
  PyObject_HEAD
  CounterStats* counters;   // owned, from malloc; nullptr before construction and after free
  std::int32_t num_counters;
  PyObject* lock;           // owned threading.Lock; None before construction and once cleared
};

CounterAggregatorObject* as_agg(PyObject* self) {
  return reinterpret_cast<CounterAggregatorObject*>(self);
}

// The range check, before any lock is taken.
bool check_id(CounterAggregatorObject* a, std::int32_t id) {
  // With 1000 counters the valid ids are 0 to 999. A negative id raises IndexError; it does not
  // count from the end as a Python list index would.
  if (id >= 0 && id < a->num_counters) return true;
  PyErr_Format(PyExc_IndexError, "Counter ID %d out of range", id);
  return false;
}

PyObject* stats_dict(const CounterStats& s) {
  OwnedRef values[6];
  values[0] = OwnedRef::steal(PyLong_FromUnsignedLongLong(s.count));
  // An empty record gets 0.0 for mean, variance and std without calling derive(). Its min and max
  // still come from the record below, so they show whatever reset() left there.
  if (s.count == 0) {
    values[1] = OwnedRef::steal(PyFloat_FromDouble(0.0));
    values[2] = OwnedRef::steal(PyFloat_FromDouble(0.0));
    values[3] = OwnedRef::steal(PyFloat_FromDouble(0.0));
  } else {
    Derived d = derive(s);
    values[1] = OwnedRef::steal(PyFloat_FromDouble(d.mean));
    values[2] = OwnedRef::steal(PyFloat_FromDouble(d.variance));
    values[3] = OwnedRef::steal(PyFloat_FromDouble(d.std));
  }
  values[4] = OwnedRef::steal(PyFloat_FromDouble(s.min_val));
  values[5] = OwnedRef::steal(PyFloat_FromDouble(s.max_val));
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (int i = 0; i < 6; ++i) {
    // PyDict_SetItem takes its own references, so on an early return the OwnedRef objects release
    // both the values and the half-filled dict.
    if (!values[i] || PyDict_SetItem(dict.get(), constants.stats_keys[i], values[i].get()) < 0) return nullptr;
  }
  return dict.release();
}

// The sections below are native: arithmetic on the records, and for get_stats a new private
// dict of interned keys (no Python code runs in making or filling it).
using frame::SectionBody;

PyObject* Aggregator_update(PyObject* self, PyObject* const* v) {
  CounterAggregatorObject* a = as_agg(self);
  std::int32_t id;
  double value;
  // Both conversions finish before the lock is taken. A bad argument leaves the record untouched,
  // and any Python code a conversion might run stays out of a section declared native.
  if (!frame::to_int32(v[0], &id) || !frame::to_double(v[1], &value)) return nullptr;
  if (!check_id(a, id)) return nullptr;
  return frame::locked_section(a->lock, SectionBody::kNative, [&] {
    update(a->counters[id], value);
    return Py_NewRef(Py_None);
  });
}

// Does no range check of its own: the caller must pass an id within num_counters. get_stats()
// checks it first, and get_all_stats() takes it from a bounded loop.
PyObject* get_stats_locked(CounterAggregatorObject* a, std::int32_t id) {
  return frame::locked_section(a->lock, SectionBody::kNative, [&] { return stats_dict(a->counters[id]); });
}

PyObject* Aggregator_get_stats(PyObject* self, PyObject* const* v) {
  CounterAggregatorObject* a = as_agg(self);
  std::int32_t id;
  // The || order matters: id is unset until the conversion succeeds, so check_id() must come
  // second.
  if (!frame::to_int32(v[0], &id) || !check_id(a, id)) return nullptr;
  return get_stats_locked(a, id);
}

PyObject* Aggregator_reset(PyObject* self, PyObject* const* v) {
  CounterAggregatorObject* a = as_agg(self);
  std::int32_t id;
  if (!frame::to_int32(v[0], &id) || !check_id(a, id)) return nullptr;
  return frame::locked_section(a->lock, SectionBody::kNative, [&] {
    reset(a->counters[id]);
    return Py_NewRef(Py_None);
  });
}

PyObject* Aggregator_reset_all(PyObject* self, PyObject* const*) {
  CounterAggregatorObject* a = as_agg(self);
  // One section covers the whole loop, so an update() or get_stats() waiting on the lock sees the
  // records either before the reset or after all of it. Locking per counter would let updates in
  // between.
  return frame::locked_section(a->lock, SectionBody::kNative, [&] {
    for (std::int32_t i = 0; i < a->num_counters; ++i) reset(a->counters[i]);
    return Py_NewRef(Py_None);
  });
}

// Returns a list of (id, stats) pairs in id order, leaving out counters with a count of 0: counts
// 0, 0, 3, 0 give one pair, for id 2. The pairs are read one lock at a time, so updates made
// during the loop may show in later entries and not in earlier ones.
PyObject* Aggregator_get_all_stats(PyObject* self, PyObject* const*) {
  CounterAggregatorObject* a = as_agg(self);
  // A subclass may override get_stats, so only an exact instance takes the direct native path.
  bool exact = Py_IS_TYPE(self, &CounterAggregator_Type);
  OwnedRef result = OwnedRef::steal(PyList_New(0));
  if (!result) return nullptr;
  // A reset() can land between the peek and the locked reading, so a returned pair may still carry
  // a count of 0.
  for (std::int32_t id = 0; id < a->num_counters; ++id) {
    // An unlocked peek; get_stats takes the lock for the reading itself.
    if (a->counters[id].count == 0) continue;
    OwnedRef key = OwnedRef::steal(PyLong_FromLong(id));
    if (!key) return nullptr;
    OwnedRef stats;
    if (exact) {
      stats = OwnedRef::steal(get_stats_locked(a, id));
    } else {
      // The count of 2 includes self. The offset flag allows the callee to overwrite args[0]
      // during the call, so the array has to be writable.
      PyObject* args[2] = {self, key.get()};
      stats = OwnedRef::steal(frame::exact_result(
          PyObject_VectorcallMethod(constants.get_stats_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr),
          &PyDict_Type));
    }
    if (!stats) return nullptr;
    OwnedRef pair = OwnedRef::steal(PyTuple_Pack(2, key.get(), stats.get()));
    if (!pair || PyList_Append(result.get(), pair.get()) < 0) return nullptr;
  }
  return result.release();
}

frame::Binder cinit_binder;  // the constructor's parameters, bound as "__cinit__"

// The lock is the one reference, and the collector sees it; the counter storage holds none and
// is freed with the instance (held_references.hpp).
struct AggregatorReferences {
  static constexpr frame::HeldReference fields[] = {{offsetof(CounterAggregatorObject, lock), true}};
  static void release_native(PyObject* self) {
    CounterAggregatorObject* a = as_agg(self);
    // free() accepts null, so an object whose construction stopped before or at the allocation can
    // pass through here as well.
    std::free(a->counters);
    a->counters = nullptr;
  }
};
using Held = frame::HeldReferenceType<AggregatorReferences>;

PyObject* Aggregator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* values[1];
  if (!cinit_binder.bind_tuple(args, kwargs, values)) return nullptr;
  std::int32_t n;
  if (!frame::to_int32(values[0], &n)) return nullptr;
  // From here self owns the half-built object, and each early return destroys it. That is why the
  // lock placeholder and the null counters pointer are set before anything else can fail.
  OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  CounterAggregatorObject* a = as_agg(self.get());
  Held::start_from_none(self.get());
  a->counters = nullptr;
  a->num_counters = n;
  // A negative count stands for a size no allocation can have: it fails as malloc would, with
  // MemoryError.
  std::int64_t wanted = static_cast<std::int64_t>(n);
  std::uint64_t bytes = static_cast<std::uint64_t>(wanted) * sizeof(CounterStats);
  // Dividing the product back detects wraparound, since the quotient matches only if no high bits
  // were lost. For n = -1 the first test fails, counters stays null and the caller gets
  // MemoryError.
  if (wanted >= 0 && bytes / sizeof(CounterStats) == static_cast<std::uint64_t>(wanted)) {
    // malloc(0) may return null, which would look like a failure. Asking for 1 byte lets
    // num_counters=0 build an aggregator in which every id is out of range.
    a->counters = static_cast<CounterStats*>(std::malloc(bytes == 0 ? 1 : bytes));
  }
  if (a->counters == nullptr) {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate counter storage");
    return nullptr;
  }
  // Gives every byte a defined value before reset() runs on the records. For n = 0 the length is 0
  // and nothing is written.
  std::memset(a->counters, 0, bytes);
  for (std::int32_t i = 0; i < n; ++i) reset(a->counters[i]);
  // Created last; if it fails, destroying self also frees the records allocated above.
  PyObject* lock = frame::new_threading_lock(module_frame);
  if (lock == nullptr) return nullptr;
  // Stores the new lock, taking over its reference, and drops the None that held the slot.
  Py_SETREF(a->lock, lock);
  return self.release();
}

constexpr Param kUpdate[] = {{"counter_id"}, {"value"}};
constexpr Param kId[] = {{"counter_id"}};
// Shared by the constructor's binder and create_aggregator(), so both default to 1000. The
// signature in kDoc repeats the number as text and has to be changed by hand.
constexpr Param kInit[] = {{"num_counters", Default::of(1000)}};

// Each entry's parameter list must match the indexes its function reads: Aggregator_update() takes
// the id from v[0] and the value from v[1], in the order of kUpdate.
const frame::FunctionDef kMethods[] = {
    {"update", "CounterAggregator.update",
     "Update counter with new value.\n\nThread-safe via lock (correctness over performance).",
     kUpdate, nullptr, Aggregator_update},
    {"get_stats", "CounterAggregator.get_stats",
     "Get statistics for a counter.\n\nReturns dict with count, mean, variance, min, max.", kId,
     nullptr, Aggregator_get_stats},
    {"reset", "CounterAggregator.reset", "Reset a specific counter.", kId, nullptr, Aggregator_reset},
    {"reset_all", "CounterAggregator.reset_all", "Reset all counters.", {}, nullptr,
     Aggregator_reset_all},
    {"get_all_stats", "CounterAggregator.get_all_stats", "Get statistics for all counters.", {},
     nullptr, Aggregator_get_all_stats},
};

PyObject* create_aggregator(PyObject*, PyObject* const* v) {
  // The type held by the module, not the module attribute.
  return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&CounterAggregator_Type), v[0]);
}

const frame::FunctionDef kCreate = {"create_aggregator", "create_aggregator",
                                    "Create a new CounterAggregator instance.", kInit, nullptr,
                                    create_aggregator};

bool body(PyObject* module) {
  const char* name = PyModule_GetName(module);
  // The binder has to be ready before the type is published, because Aggregator_new parses its
  // arguments through it.
  if (name == nullptr || !cinit_binder.init("__cinit__", kInit)) return false;
  if (!frame::ready_and_publish(module, &CounterAggregator_Type, "CounterAggregator") ||
      !frame::bind_import(module, "threading", "threading")) {
    return false;
  }
  return frame::add_methods(&CounterAggregator_Type, kMethods, name) &&
         frame::add_function(module, kCreate);
}

constexpr const char* kDoc =
    "CounterAggregator(num_counters=1000)\n--\n\n"
    "Fast counter aggregation in compiled code.\n"
    "\n"
    "Uses atomic operations for thread-safe updates without GIL overhead.";

// "CounterAggregator(num_counters=1000)": fixed at construction, read without the lock as the
// range check reads it.
PyObject* Aggregator_repr(PyObject* self) {
  return frame::state_repr(self, "num_counters=%d", static_cast<int>(as_agg(self)->num_counters));
}

PyTypeObject CounterAggregator_Type = frame::extension_type({
    .name = "orvane.monitoring.tallyhub.CounterAggregator",
    .basicsize = sizeof(CounterAggregatorObject),
    .doc = kDoc,
    .new_instance = Aggregator_new,
    .dealloc = Held::dealloc,
    .traverse = Held::traverse,
    .clear = Held::clear,
    .repr = Aggregator_repr,
});

constexpr const char* kModuleDoc =
    "Monitoring loop support for the product's telemetry task.\n"
    "\n"
    "A compiled extension for low-overhead telemetry aggregation. It exposes numbered counters\n"
    "with running statistics to Python.\n";

}  // namespace

// Sits outside the unnamed namespace so that it defines the object declared at the top, which
// Aggregator_new passes along when it creates a lock.
frame::ModuleFrame module_frame = {"tallyhub", "orvane.monitoring.tallyhub", kModuleDoc,
                                   build_constants, body};

}  // namespace tallyhub

// The suffix must stay equal to the last part of the module's dotted name, since import builds the
// symbol from it.
PyMODINIT_FUNC PyInit_tallyhub(void) {
  return frame::ModuleDefinition<tallyhub::module_frame>::init();
}
