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
  std::atomic<std::int64_t> cell;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// synchrel and the modules that read its capsule ship as separate libraries, so a reader may
// meet a capsule filled by another build. The version names everything a reader relies on:
// this struct, AtomicCounterOps and AtomicCounterObject's layout. Raise it whenever any of them
// changes; a reader accepts only its own version. Version 1 was the capsule without these two
// fields (type and table only, with the table pointer also in every instance).
inline constexpr std::uint32_t kCounterApiVersion = 2;

// What synchrel's capsule holds. The two leading fields stay first in every version, so a
// reader can always check them before it trusts the rest.
struct NativeCounterApi {
  std::uint32_t version;  // kCounterApiVersion of the build that filled it
  std::uint32_t size;     // sizeof(NativeCounterApi) in that build
  PyTypeObject* type;     // AtomicCounter, a static type: no reference is held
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
