// The native side of synchrel's AtomicCounter as other modules reach it: the instance layout,
// the native operation table, and the capsule through which synchrel exports both with its
// type. A module that imported AtomicCounter drives an object natively only when it is exactly
// the capsule's type (a static, immutable type whose methods cannot be replaced).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace counters {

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

// What synchrel's capsule holds.
struct NativeCounterApi {
  PyTypeObject* type;  // AtomicCounter
  const AtomicCounterOps* ops;
};
inline constexpr const char* kCapsuleName = "orvane.memory.synchrel._counter_api";

// Raises `cell` to `value` when `value` is strictly greater, by compare-and-swap; concurrent
// raises never lower it. The one native form of the peak update.
inline void raise_to_maximum(std::atomic<std::int64_t>& cell, std::int64_t value) {
  std::int64_t seen = cell.load(std::memory_order_seq_cst);
  while (value > seen && !cell.compare_exchange_strong(seen, value, std::memory_order_seq_cst)) {
  }
}

}  // namespace counters
