// AtomicCounter: a signed 64-bit cell updated by single sequentially consistent atomic
// instructions. Its layout and native operation table are what other modules reach through
// synchrel's capsule (counter_access/counter_api.hpp).
#pragma once

#include <Python.h>

#include <cstdint>

#include "orvane/memory/counter_access/counter_api.hpp"

namespace synchrel {

using counters::AtomicCounterObject;
using counters::AtomicCounterOps;

extern PyTypeObject AtomicCounter_Type;
extern const AtomicCounterOps kAtomicCounterOps;
// What the capsule points to; constant for the process.
extern const counters::NativeCounterApi kCounterApi;

// Wrapping two's complement arithmetic, as the hardware instruction does it.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The capsule that synchrel publishes as `_counter_api` (new reference).
PyObject* new_counter_api_capsule();

// The constructor's parameters; bound during exec before the type is readied.
bool init_atomic_counter_binder();
bool add_atomic_counter_methods(const char* module_name);

}  // namespace synchrel
