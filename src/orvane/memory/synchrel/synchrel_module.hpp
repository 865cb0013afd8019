// The module orvane.memory.synchrel as its classes reach it: its frame (and through it the
// namespace), its constants, and the counter calls of its statistics.
#pragma once

#include <Python.h>

#include "orvane/memory/synchrel/dict_template.hpp"
#include "module_frame/module_lifecycle.hpp"
#include "orvane/memory/counter_access/counter_calls.hpp"

namespace synchrel {

extern frame::ModuleFrame module_frame;

// The keys of LockFreeStatistics.get_snapshot(), in order.
inline constexpr int kSnapshotKeys = 14;

// Every object is owned, built at exec and kept for the life of the process (a retried import
// keeps what an earlier exec built).
struct Constants {
  PyObject* zero = nullptr;                   // 0
  PyObject* hundred = nullptr;                // 100.0
  PyObject* ratio_format = nullptr;           // ".1f"
  PyObject* allocation_mode = nullptr;        // "lock-free C11 atomics"
  PyObject* snapshot_keys[kSnapshotKeys] = {};
  DictTemplate snapshot;               // the snapshot dict, by snapshot_keys
  PyObject* update_peaks_name = nullptr;      // "_update_peaks"
  PyObject* elapsed_ns_name = nullptr;        // "elapsed_ns"
  PyObject* counter_attr = nullptr;           // "_counter"
  PyObject* wrapper_targets[counters::kMethodCount] = {};  // "py_load" ..., by counters::Method
};
extern Constants constants;

// The statistics' calls of their counters, with AtomicCounter as the native type.
extern counters::CounterCalls counter_calls;

}  // namespace synchrel
