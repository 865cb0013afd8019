#include "orvane/memory/spanrest/unlocked_writers.hpp"

#include "orvane/memory/spanrest/tree_object.hpp"

namespace spanrest {

#ifndef Py_GIL_DISABLED
namespace {

using frame::OwnedRef;

// Statistics dicts larger than this take the locked way (one more key than the seven is
// reset_circuit_breaker's).
constexpr Py_ssize_t kMaxJudgedStats = 16;

// The two items remove_ge updates, judged and read in one pass (see the header).
class RemovalCounts {
 public:
  bool read(PyObject* stats) {
    if (!PyDict_CheckExact(stats) || PyDict_GET_SIZE(stats) > kMaxJudgedStats) return false;
    int found = 0;
    PyObject *key, *value;
    for (Py_ssize_t pos = 0; PyDict_Next(stats, &pos, &key, &value);) {
      if (!PyUnicode_CheckExact(key)) return false;
      for (int i = 0; i < kItems; ++i) {
        if (key != stat_key(kKeys[i])) continue;
        auto* number = reinterpret_cast<PyLongObject*>(value);
        if (!PyLong_CheckExact(value) || !PyUnstable_Long_IsCompact(number)) return false;
        counts_[i] = PyUnstable_Long_CompactValue(number);
        ++found;
      }
    }
    return found == kItems;
  }

  // total_blocks -= 1, then total_deletions += 1; false with an exception set (an item stored
  // before stays stored, as with the locked way's updates).
  bool store(PyObject* stats) const {
    for (int i = 0; i < kItems; ++i) {
      OwnedRef sum = OwnedRef::steal(frame::int64_result(counts_[i] + kDeltas[i]));
      if (!sum || PyDict_SetItem(stats, stat_key(kKeys[i]), sum.get()) < 0) return false;
    }
    return true;
  }

 private:
  static constexpr int kItems = 2;
  static constexpr StatKey kKeys[kItems] = {kTotalBlocks, kTotalDeletions};
  static constexpr int kDeltas[kItems] = {-1, 1};
  Py_ssize_t counts_[kItems] = {};  // compact: far from overflowing when 1 is added
};

bool lock_skippable(TreeObject* t) {
  return t->lock_generation == fork_generation && frame::lock_detail::can_skip(t->write_lock);
}

}  // namespace

Unlocked remove_ge_unlocked(TreeObject* t, std::uint64_t c_size, PyObject** result) {
  // First, as it may run finalisers, which may change anything judged below.
  OwnedRef pair = OwnedRef::steal(PyTuple_New(2));
  if (!pair) return Unlocked::kError;
  if (!lock_skippable(t)) return Unlocked::kNotApplicable;
  PyObject* stats = t->stats;
  RemovalCounts items;
  if (!items.read(stats)) return Unlocked::kNotApplicable;

  FreeBlockTree* core = t->core;
  core->begin_write();
  RBNode* node = core->find_best_fit_node(c_size);
  OwnedRef size, block;  // released after the section: the block's may be the last reference
  bool ok = true;
  if (node == nullptr) {
    size = OwnedRef::take(Py_None);
    block = OwnedRef::take(Py_None);
  } else {
    block = OwnedRef::take(static_cast<PyObject*>(node->block));
    std::uint64_t actual = node->size.load(std::memory_order_relaxed);
    void* old = node->next != nullptr ? core->promote(node) : core->delete_node(node);
    Py_DECREF(static_cast<PyObject*>(old));  // the tree's reference; `block` holds another
    t->block_count -= 1;
    ok = items.store(stats);
    if (ok) {
      size = OwnedRef::steal(PyLong_FromUnsignedLongLong(actual));
      ok = static_cast<bool>(size);
    }
  }
  core->end_write();
  if (!ok) return Unlocked::kError;
  PyTuple_SET_ITEM(pair.get(), 0, size.release());
  PyTuple_SET_ITEM(pair.get(), 1, block.release());
  *result = pair.release();
  return Unlocked::kDone;
}

#else

Unlocked remove_ge_unlocked(TreeObject*, std::uint64_t, PyObject**) { return Unlocked::kNotApplicable; }

#endif

}  // namespace spanrest
