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
  PyThreadState* lock_holder;    // the thread inside a WriterSection (identity only), or null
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
ModuleState& module_state();

// Counter helpers: an object that is exactly this system's AtomicCounter is driven through its
// native operation table (its methods cannot have been replaced); anything else by name.
PyObject* counter_increment(PyObject* counter);  // the new value, new reference
// counter.increment() and whether its result is a multiple of `rate` (Python's `%`); -1 on error.
int counter_increment_hits(PyObject* counter, std::uint32_t rate);
PyObject* counter_load(PyObject* counter);
PyObject* new_atomic_counter();  // AtomicCounter(0), looked up in the module now
PyObject* new_lock();            // threading.Lock(), looked up in the module now
PyObject* new_stats_dict();

// stats[key] += delta, with the messages a dict-typed field gives when it is None.
bool stats_add(TreeObject* t, PyObject* key, long delta);

// The interned statistics keys.
enum StatKey { kTotalBlocks, kTotalInsertions, kTotalDeletions, kTotalSearches, kBucketHits,
               kTreeHits, kOperationCount, kStatKeys };
PyObject* stat_key(StatKey k);

// self._sanitize_size(size), looked up on the instance, result bound as an `int` local.
PyObject* sanitized_size(PyObject* self, PyObject* size);
PyObject* sanitize_size_impl(PyObject* size);

// write_lock held for the length of a scope, by a writer (which also keeps the sequence counter
// odd meanwhile) or by get_size_distribution. Both are undone on every exit. The lock is not
// re-entrant, and the thread that holds it can reach the tree again through Python code that
// the section runs (a block's __eq__ in delete, a finaliser run by a release or by the
// collector): that call is refused with RuntimeError instead of waiting for itself forever.
class WriterSection {
 public:
  WriterSection(TreeObject* tree, const char* method, bool changes_tree = true)
      : tree_(tree), method_(method), changes_tree_(changes_tree) {}
  WriterSection(const WriterSection&) = delete;
  WriterSection& operator=(const WriterSection&) = delete;
  // Skipped during forced unwinding at interpreter exit (module_frame/interpreter_lock.hpp).
  ~WriterSection() noexcept(false) {
    if (held_ && frame::may_touch_objects()) (void)leave();
  }
  [[nodiscard]] bool enter();
  // Makes the counter even, then leaves the lock's with block; false when an exception is
  // pending afterwards.
  bool leave();

 private:
  TreeObject* tree_;
  const char* method_;  // named in the re-entry message
  bool changes_tree_;
  frame::WithBlock lock_;
  bool held_ = false;
};

bool add_tree_methods(const char* module_name);

}  // namespace spanrest
