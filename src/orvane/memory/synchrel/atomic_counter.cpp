#include "orvane/memory/synchrel/atomic_counter.hpp"

#include "module_frame/argument_binding.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/extension_type.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/type_publishing.hpp"
#include "orvane/memory/counter_access/counter_methods.hpp"

#include <new>

namespace synchrel {
namespace {

using frame::Default;
using frame::Param;

// The atomic steps of the methods and of the native operation table.
namespace counter_steps {
std::int64_t load(AtomicCounterObject* c) {
  // A compare-and-exchange of 0 with 0: a full-barrier read that never changes the cell.
  std::int64_t seen = 0;
  // When the cell holds 5 the exchange fails and writes 5 into seen; when it holds 0 the exchange
  // succeeds and seen is already 0. Either way seen ends as the cell's value, so the outcome is
  // not tested.
  c->cell.compare_exchange_strong(seen, 0, std::memory_order_seq_cst);
  return seen;
}
void store(AtomicCounterObject* c, std::int64_t v) {
  c->cell.exchange(v, std::memory_order_seq_cst);
}
std::int64_t fetch_and_add(AtomicCounterObject* c, std::int64_t delta) {
  return c->cell.fetch_add(delta, std::memory_order_seq_cst);
}
std::int64_t increment(AtomicCounterObject* c, std::int64_t delta) {
  // The new value is worked out from the old one that fetch_add returned, not from a second read,
  // which could include another thread's change. From 5 with delta 3 it is 8. Wrapping matches the
  // cell at the limit: INT64_MAX plus 1 gives INT64_MIN, where a plain signed addition would be
  // undefined.
  return wrap_add(fetch_and_add(c, delta), delta);
}
std::int64_t decrement(AtomicCounterObject* c, std::int64_t delta) {
  return wrap_sub(c->cell.fetch_sub(delta, std::memory_order_seq_cst), delta);
}
bool compare_and_swap(AtomicCounterObject* c, std::int64_t expected, std::int64_t new_value) {
  // On failure the cell's actual value is written only to this function's own copy of expected, so
  // the caller learns just that the swap did not happen. The strong form does not fail spuriously:
  // false means the cell differed from expected.
  return c->cell.compare_exchange_strong(expected, new_value, std::memory_order_seq_cst);
}
}  // namespace counter_steps

AtomicCounterObject* as_counter(PyObject* self) {
  return reinterpret_cast<AtomicCounterObject*>(self);
}

// Native operation table entries.
std::int64_t op_load(AtomicCounterObject* c) { return counter_steps::load(c); }
void op_store(AtomicCounterObject* c, std::int64_t v) { counter_steps::store(c, v); }
std::int64_t op_increment(AtomicCounterObject* c, bool has_delta, std::int64_t delta) {
  // Without has_delta the delta argument is ignored and 1 is used; an explicit delta of 0 stays 0.
  return counter_steps::increment(c, has_delta ? delta : 1);
}
std::int64_t op_decrement(AtomicCounterObject* c, bool has_delta, std::int64_t delta) {
  return counter_steps::decrement(c, has_delta ? delta : 1);
}
bool op_compare_and_swap(AtomicCounterObject* c, std::int64_t expected, std::int64_t new_value) {
  return counter_steps::compare_and_swap(c, expected, new_value);
}
std::int64_t op_fetch_and_add(AtomicCounterObject* c, std::int64_t delta) {
  return counter_steps::fetch_and_add(c, delta);
}

// The Python-level methods run their one atomic instruction with the interpreter lock held:
// releasing and re-taking it costs several times the instruction itself (design note 1).

PyObject* AtomicCounter_load(PyObject* self, PyObject* const*) {
  return frame::int64_result(counter_steps::load(as_counter(self)));
}

PyObject* AtomicCounter_store(PyObject* self, PyObject* const* values) {
  std::int64_t value;
  // Conversion comes before the atomic step, so an argument that cannot be converted leaves the
  // counter as it was.
  if (!frame::to_int64(values[0], &value)) return nullptr;
  counter_steps::store(as_counter(self), value);
  Py_RETURN_NONE;
}

PyObject* AtomicCounter_increment(PyObject* self, PyObject* const* values) {
  std::int64_t delta;
  if (!frame::to_int64(values[0], &delta)) return nullptr;
  return frame::int64_result(counter_steps::increment(as_counter(self), delta));
}

// increment() and decrement(): the default delta of 1.
PyObject* AtomicCounter_increment_one(PyObject* self) {
  return frame::int64_result(counter_steps::increment(as_counter(self), 1));
}

PyObject* AtomicCounter_decrement(PyObject* self, PyObject* const* values) {
  std::int64_t delta;
  if (!frame::to_int64(values[0], &delta)) return nullptr;
  return frame::int64_result(counter_steps::decrement(as_counter(self), delta));
}

PyObject* AtomicCounter_decrement_one(PyObject* self) {
  return frame::int64_result(counter_steps::decrement(as_counter(self), 1));
}

PyObject* AtomicCounter_compare_and_swap(PyObject* self, PyObject* const* values) {
  std::int64_t expected, new_value;
  // Both arguments are converted before the swap, and new_value is not looked at if expected
  // fails.
  if (!frame::to_int64(values[0], &expected) || !frame::to_int64(values[1], &new_value)) {
    return nullptr;
  }
  return frame::bool_result(counter_steps::compare_and_swap(as_counter(self), expected, new_value));
}

PyObject* AtomicCounter_fetch_and_add(PyObject* self, PyObject* const* values) {
  std::int64_t delta;
  if (!frame::to_int64(values[0], &delta)) return nullptr;
  return frame::int64_result(counter_steps::fetch_and_add(as_counter(self), delta));
}

constexpr Param kValue[] = {{"value"}};
// The default of 1 is repeated as a literal in the _one functions and in op_increment and
// op_decrement; change them together.
constexpr Param kDelta1[] = {{"delta", Default::of(1)}};
constexpr Param kDelta[] = {{"delta"}};
constexpr Param kCas[] = {{"expected"}, {"new_value"}};
constexpr Param kInit[] = {{"initial_value", Default::of(0)}};

const frame::FunctionDef kMethods[] = {
    {"load", "AtomicCounter.load", "Atomically load value.", {}, "int", AtomicCounter_load},
    {"store", "AtomicCounter.store", "Atomically store value.", kValue, nullptr, AtomicCounter_store},
    {"increment", "AtomicCounter.increment", "Atomically increment and return new value.", kDelta1,
     "int", AtomicCounter_increment, AtomicCounter_increment_one},
    {"decrement", "AtomicCounter.decrement", "Atomically decrement and return new value.", kDelta1,
     "int", AtomicCounter_decrement, AtomicCounter_decrement_one},
    {"compare_and_swap", "AtomicCounter.compare_and_swap", "Atomically compare and swap.", kCas,
     "bool", AtomicCounter_compare_and_swap},
    {"fetch_and_add", "AtomicCounter.fetch_and_add", "Atomically fetch and add.", kDelta, "int",
     AtomicCounter_fetch_and_add},
};

frame::Binder cinit_binder;  // the constructor's parameters, bound as "__cinit__"

PyObject* AtomicCounter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* values[1];
  if (!cinit_binder.bind_tuple(args, kwargs, values)) return nullptr;
  std::int64_t initial;
  // Converted before the allocation, so a bad initial value leaves no half-made object to release.
  if (!frame::to_int64(values[0], &initial)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  AtomicCounterObject* c = as_counter(self);
  // Not yet visible to any other thread: a plain store suffices.
  new (&c->cell) std::atomic<std::int64_t>(initial);
  return self;
}

// The cell's std::atomic of an integer has a trivial destructor, so freeing the memory is enough.
void AtomicCounter_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

constexpr const char* kDoc =
    "AtomicCounter(initial_value=0)\n--\n\n"
    "Lock-free atomic counter using GCC __atomic_* builtins.\n"
    "\n"
    "Every operation is one sequentially consistent hardware atomic instruction; no lock is\n"
    "taken and no other thread is blocked.\n"
    "\n"
    "Performance goals: increment < 30 ns, load < 10 ns, compare_and_swap < 50 ns.";

// "AtomicCounter(value=5)": the cell read as load() reads it (frame::state_repr).
PyObject* AtomicCounter_repr(PyObject* self) {
  return frame::state_repr(self, "value=%lld", static_cast<long long>(counter_steps::load(as_counter(self))));
}

}  // namespace

// Filled by position. Several entries share a signature, such as op_increment and op_decrement, so
// swapping those would still compile.
const AtomicCounterOps kAtomicCounterOps = {
    op_load, op_store, op_increment, op_decrement, op_compare_and_swap, op_fetch_and_add,
};

PyTypeObject AtomicCounter_Type = frame::extension_type({
    .name = "orvane.memory.synchrel.AtomicCounter",
    .basicsize = sizeof(AtomicCounterObject),
    .doc = kDoc,
    .new_instance = AtomicCounter_new,
    .dealloc = AtomicCounter_dealloc,
    .repr = AtomicCounter_repr,
});

const counters::NativeCounterApi kCounterApi = {
    counters::kCounterApiVersion, sizeof(counters::NativeCounterApi), &AtomicCounter_Type,
    &kAtomicCounterOps,
};

// The capsule gets no destructor because it points at a static object. It keeps the name pointer
// without copying the string, so the name must outlive it.
PyObject* new_counter_api_capsule() {
  // Readers only read through the pointer; the capsule API has no const form.
  return PyCapsule_New(const_cast<counters::NativeCounterApi*>(&kCounterApi), counters::kCapsuleName,
                       nullptr);
}

bool add_atomic_counter_methods(const char* module_name) {
  if (!frame::add_methods(&AtomicCounter_Type, kMethods, module_name)) return false;
  for (int i = 0; i < counters::kMethodCount; ++i) {
    if (!frame::add_alias(&AtomicCounter_Type, counters::kAliasNames[i], counters::kMethodNames[i])) {
      return false;
    }
  }
  return true;
}

bool init_atomic_counter_binder() { return cinit_binder.init("__cinit__", kInit); }

}  // namespace synchrel
