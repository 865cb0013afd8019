// AtomicCounter: a signed 64-bit cell updated by single sequentially consistent atomic
// instructions. Other classes of this module take the native steps directly when the object
// they hold is exactly an AtomicCounter (a static, immutable type whose methods cannot be
// replaced); anything else goes through attribute lookup.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace synchrel {

struct AtomicCounterObject;

// The native operation table, in slot order. Each entry works without the interpreter lock
// and cannot fail.
struct AtomicCounterOps {
  std::int64_t (*load)(AtomicCounterObject*);
  void (*store)(AtomicCounterObject*, std::int64_t);
  std::int64_t (*increment)(AtomicCounterObject*, bool has_delta, std::int64_t delta);
  std::int64_t (*decrement)(AtomicCounterObject*, bool has_delta, std::int64_t delta);
  bool (*compare_and_swap)(AtomicCounterObject*, std::int64_t expected, std::int64_t new_value);
  std::int64_t (*fetch_and_add)(AtomicCounterObject*, std::int64_t delta);
};

struct AtomicCounterObject {
  PyObject_HEAD
  const AtomicCounterOps* ops;  // shared by all instances
  std::atomic<std::int64_t> cell;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

extern PyTypeObject AtomicCounter_Type;
extern const AtomicCounterOps kAtomicCounterOps;

// Wrapping two's complement arithmetic, as the hardware instruction does it.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

namespace counter_steps {
inline std::int64_t load(AtomicCounterObject* c) {
  // A compare-and-exchange of 0 with 0: a full-barrier read that never changes the cell.
  std::int64_t seen = 0;
  c->cell.compare_exchange_strong(seen, 0, std::memory_order_seq_cst);
  return seen;
}
inline void store(AtomicCounterObject* c, std::int64_t v) {
  c->cell.exchange(v, std::memory_order_seq_cst);
}
inline std::int64_t fetch_and_add(AtomicCounterObject* c, std::int64_t delta) {
  return c->cell.fetch_add(delta, std::memory_order_seq_cst);
}
inline std::int64_t increment(AtomicCounterObject* c, std::int64_t delta) {
  return wrap_add(fetch_and_add(c, delta), delta);
}
inline std::int64_t decrement(AtomicCounterObject* c, std::int64_t delta) {
  return wrap_sub(c->cell.fetch_sub(delta, std::memory_order_seq_cst), delta);
}
inline bool compare_and_swap(AtomicCounterObject* c, std::int64_t expected,
                             std::int64_t new_value) {
  return c->cell.compare_exchange_strong(expected, new_value, std::memory_order_seq_cst);
}
}  // namespace counter_steps

// True when `obj` is exactly an AtomicCounter, so its native steps may stand in for its methods.
inline bool is_exact_counter(PyObject* obj) { return Py_IS_TYPE(obj, &AtomicCounter_Type); }

// Calls a Python-level counter method on `counter` with up to two arguments (nullptr for none).
// An exact AtomicCounter runs the method's own implementation directly, with the same argument
// conversion and result; any other object gets an ordinary attribute lookup and call.
enum class CounterMethod { kLoad, kStore, kIncrement, kDecrement, kCompareAndSwap };
PyObject* call_counter(PyObject* counter, CounterMethod method, PyObject* a = nullptr,
                       PyObject* b = nullptr);

bool add_atomic_counter_methods(const char* module_name);
bool add_counter_wrapper(PyObject* module);

}  // namespace synchrel
