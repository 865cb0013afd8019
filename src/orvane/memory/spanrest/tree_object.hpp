// FastRedBlackTree: the extension type around the native FreeBlockTree. The glue converts
// arguments, takes the locks, keeps the statistics and owns the block references; the tree's
// shape is the core's business.
#pragma once

#include <Python.h>

#include <cstdint>

#include "orvane/memory/spanrest/free_block_tree.hpp"
#include "orvane/memory/spanrest/spanrest_module.hpp"

namespace spanrest {

struct TreeObject {
  PyObject_HEAD
  FreeBlockTree* core;           // owned; its records own one block reference each
  std::uint64_t block_count;     // heads plus chain entries
  PyObject* write_lock;          // owned threading.Lock (None before construction made it)
  PyThreadState* lock_holder;    // the thread inside a WriterSection (identity only), or null
  std::uint64_t holder_thread;   // that thread's number (fork_recovery.hpp), never reused
  std::uint64_t lock_generation; // fork_generation when write_lock was last known usable
  std::uint32_t sample_rate;
  PyObject* operation_counter;   // owned AtomicCounter or None
  PyObject* sampled_counter;     // owned AtomicCounter or None
  bool use_atomic;
  PyObject* stats_lock;          // owned threading.Lock
  std::uint64_t stats_holder;    // number of the thread in a stats_lock section that may run
                                 // Python code (tree_sections.hpp), or 0
  std::uint64_t stats_lock_generation;  // as lock_generation, for stats_lock
  PyObject* stats;               // owned dict (None after collector clearing)
  // What the writers and finders counted since `stats` was last brought up to date
  // (flush_stats): a native add per update instead of a dict item read and store. Written
  // with the interpreter lock held (free-threaded builds run this module with the GIL on), so
  // no atomics.
  std::int64_t stat_counts[kStatKeys];
};

inline TreeObject* as_tree(PyObject* self) { return reinterpret_cast<TreeObject*>(self); }

}  // namespace spanrest
