// The module orvane.memory.spanrest as the tree reaches it: its frame (and through it the
// namespace), its constants, and the calls of the sampling counters.
#pragma once

#include <Python.h>

#include "module_frame/module_lifecycle.hpp"
#include "orvane/memory/counter_access/counter_calls.hpp"

namespace spanrest {

extern frame::ModuleFrame module_frame;

// The statistics keys, in the order of a new statistics dictionary.
enum StatKey { kTotalBlocks, kTotalInsertions, kTotalDeletions, kTotalSearches, kBucketHits,
               kTreeHits, kOperationCount, kStatKeys };

// Owned references, built at exec and kept for the life of the process (constants.hpp).
struct Constants {
  PyObject* zero = nullptr;                      // 0
  PyObject* stat_keys[kStatKeys] = {};           // the StatKey names
  PyObject* circuit_breaker_trips = nullptr;     // "circuit_breaker_trips"
  PyObject* node_count = nullptr;                // "node_count"
  PyObject* height = nullptr;                    // "height"
  PyObject* sampled_operations = nullptr;        // "sampled_operations"
  PyObject* is_valid = nullptr;                  // "is_valid"
  PyObject* time_name = nullptr;                 // "time"
  PyObject* perf_counter_ns_name = nullptr;      // "perf_counter_ns"
  PyObject* sleep_name = nullptr;                // "sleep"
  PyObject* backoff_pause = nullptr;             // 0.0001, the finders' back-off in seconds
  PyObject* size_name = nullptr;                 // "size"
  PyObject* sanitize_size_name = nullptr;        // "_sanitize_size"
  PyObject* atomic_counter_name = nullptr;       // "AtomicCounter"
  PyObject* atomic_available_name = nullptr;     // "ATOMIC_AVAILABLE"
  PyObject* dealloc_context = nullptr;           // named by a destruction error report
};
extern Constants constants;

// The tree's calls of its counters; AtomicCounter objects are driven natively when synchrel's
// capsule vouches for the type.
extern counters::CounterCalls counter_calls;

}  // namespace spanrest
