// FastRedBlackTree: the extension type around the native FreeBlockTree. The glue converts
// arguments, takes the locks, keeps the statistics and owns the block references; the tree's
// shape is the core's business.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module_frame/frame.hpp"
#include "orvane/memory/spanrest/free_block_tree.hpp"

namespace spanrest {

struct TreeOps;

struct TreeObject {
  PyObject_HEAD
  const TreeOps* ops;            // the class's native operation table
  FreeBlockTree* core;           // owned; its records own one block reference each
  std::uint64_t block_count;     // heads plus chain entries
  PyObject* write_lock;          // owned threading.Lock (None before construction made it)
  std::uint32_t sample_rate;
  PyObject* operation_counter;   // owned AtomicCounter or None
  PyObject* sampled_counter;     // owned AtomicCounter or None
  bool use_atomic;
  PyObject* stats_lock;          // owned threading.Lock
  PyObject* stats;               // owned dict (None after collector clearing)
};

extern PyTypeObject FastRedBlackTree_Type;

// Module-level state shared by the tree's files; set during exec.
struct ModuleState {
  PyObject* namespace_dict = nullptr;   // borrowed: the module lives for the process
  PyObject* counter_type = nullptr;     // owned: the AtomicCounter type when it is ours, else null
};
ModuleState& module_state() noexcept;

// Counter helpers: an object that is exactly this system's AtomicCounter is driven through its
// native operation table (its methods cannot have been replaced); anything else by name.
PyObject* counter_increment(PyObject* counter) noexcept;  // the new value, new reference
// counter.increment() and whether its result is a multiple of `rate` (Python's `%`); -1 on error.
int counter_increment_hits(PyObject* counter, std::uint32_t rate) noexcept;
PyObject* counter_load(PyObject* counter) noexcept;
PyObject* new_atomic_counter() noexcept;  // AtomicCounter(0), looked up in the module now
PyObject* new_lock() noexcept;            // threading.Lock(), looked up in the module now
PyObject* new_stats_dict() noexcept;

// stats[key] += delta, with the messages a dict-typed field gives when it is None.
bool stats_add(TreeObject* t, PyObject* key, long delta) noexcept;

// The interned statistics keys.
enum StatKey { kTotalBlocks, kTotalInsertions, kTotalDeletions, kTotalSearches, kBucketHits,
               kTreeHits, kOperationCount, kStatKeys };
PyObject* stat_key(StatKey k) noexcept;

// self._sanitize_size(size), looked up on the instance, result bound as an `int` local.
PyObject* sanitized_size(PyObject* self, PyObject* size) noexcept;
PyObject* sanitize_size_impl(PyObject* size) noexcept;

// Writer section: write_lock held, sequence counter odd, both undone on every exit.
class WriterSection {
 public:
  explicit WriterSection(TreeObject* tree) noexcept : tree_(tree) {}
  WriterSection(const WriterSection&) = delete;
  WriterSection& operator=(const WriterSection&) = delete;
  ~WriterSection() {
    if (active_) (void)leave();
  }
  [[nodiscard]] bool enter() noexcept;
  // Makes the counter even, then leaves the lock's with block; false when an exception is
  // pending afterwards.
  bool leave() noexcept;

 private:
  TreeObject* tree_;
  frame::WithBlock lock_;
  bool active_ = false;
};

bool add_tree_methods(const char* module_name) noexcept;

}  // namespace spanrest
