// The Python-level methods of FastRedBlackTree.
#include "orvane/memory/spanrest/tree_methods.hpp"

#include "module_frame/fast_path_hits.hpp"
#include "module_frame/argument_binding.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/lock_section.hpp"
#include "module_frame/module_namespace.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/perf_counter.hpp"
#include "orvane/memory/spanrest/fork_recovery.hpp"
#include "orvane/memory/spanrest/size_validation.hpp"
#include "orvane/memory/spanrest/tree_contents.hpp"
#include "orvane/memory/spanrest/tree_counters.hpp"
#include "orvane/memory/spanrest/tree_object.hpp"
#include "orvane/memory/spanrest/tree_sections.hpp"
#include "orvane/memory/spanrest/tree_statistics.hpp"
#include "orvane/memory/spanrest/tree_type.hpp"

namespace spanrest {
namespace {

using frame::Default;
using frame::OwnedRef;
using frame::Param;

constexpr int kMaxRetries = 100;

PyObject* as_block(void* block) { return static_cast<PyObject*>(block); }

// Whether insert's clock, time.perf_counter_ns() through the module attribute `time`, is the
// interpreter's own: then no reading is needed, since a record keeps no timestamp. Asked
// before the section, whose body can then be native; any doubt (a failed lookup included) is
// false, and the section calls the clock as written.
bool interpreter_clock_in_place() {
  OwnedRef time = OwnedRef::steal(frame::module_global(module_frame, constants.time_name));
  if (!time) {
    PyErr_Clear();
    return false;
  }
  return frame::is_interpreter_clock(time.get());
}

// Reads time.perf_counter_ns() as an unsigned 64-bit timestamp, which nothing keeps: a clock
// that is not the interpreter's own is called, and its error or unusable result is the insert's.
bool call_clock() {
  OwnedRef time = OwnedRef::steal(frame::module_global(module_frame, constants.time_name));
  if (!time) return false;
  OwnedRef now = OwnedRef::steal(PyObject_CallMethodNoArgs(time.get(), constants.perf_counter_ns_name));
  std::uint64_t ns;
  return now && frame::to_uint64(now.get(), &ns);
}

bool backoff_sleep() {
  OwnedRef time = OwnedRef::steal(frame::module_global(module_frame, constants.time_name));
  if (!time) return false;
  OwnedRef sleep = OwnedRef::steal(PyObject_GetAttr(time.get(), constants.sleep_name));
  if (!sleep) return false;
  OwnedRef r = OwnedRef::steal(PyObject_CallOneArg(sleep.get(), constants.backoff_pause));
  return static_cast<bool>(r);
}

PyObject* Tree_sanitize_size(PyObject*, PyObject* const* v) { return sanitize_size_impl(v[0]); }

enum class SizeCheck { kOk, kNegative, kError };

frame::FastPath small_int_key_path{"small_int_key"};

// The common first steps of every method that takes a size: the `int` argument, validation by
// self._sanitize_size, and the unsigned 64-bit key. A negative size (the ValueError of the
// validation) is kNegative with nothing pending unless `keep_value_error`; other failures are
// kError with the exception set.
SizeCheck key_of(PyObject* self, PyObject* size_arg, std::uint64_t* key,
                 bool keep_value_error = false) {
  // The usual call: a non-negative exact int of one machine word, on the class itself (whose
  // _sanitize_size is its own). Conversion and validation return that very int, so the key is
  // its value; everything else takes the steps one by one.
  if (PyLong_CheckExact(size_arg) && Py_IS_TYPE(self, &FastRedBlackTree_Type) &&
      PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(size_arg))) [[likely]] {
    Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(size_arg));
    if (value >= 0) {
      *key = static_cast<std::uint64_t>(value);
      small_int_key_path.hit();
      return SizeCheck::kOk;
    }
  }
  OwnedRef size_obj = OwnedRef::steal(frame::to_int_object(size_arg, "size", false));
  if (!size_obj) return SizeCheck::kError;
  OwnedRef size = OwnedRef::steal(sanitized_size(self, size_obj.get()));
  if (!size) {
    if (keep_value_error || !PyErr_ExceptionMatches(PyExc_ValueError)) return SizeCheck::kError;
    PyErr_Clear();
    return SizeCheck::kNegative;
  }
  return frame::to_uint64(size.get(), key) ? SizeCheck::kOk : SizeCheck::kError;
}

// --- writers --------------------------------------------------------------------------------

PyObject* Tree_insert(PyObject* self, PyObject* const* v) {
  TreeObject* t = as_tree(self);
  std::uint64_t c_size;
  if (key_of(self, v[0], &c_size, true) != SizeCheck::kOk) return nullptr;
  PyObject* block = v[1];

  bool sample = false;
  if (t->use_atomic) {
    int hits = counter_increment_hits(t->operation_counter, t->sample_rate);
    if (hits < 0) return nullptr;
    sample = hits != 0;
  }
  // Native while the clock is the interpreter's own and a sampled insert counts into exactly
  // the native counter; both can change while the section waits for write_lock.
  bool native_clock = false;
  auto how = [&] {
    native_clock = interpreter_clock_in_place();
    bool native = native_clock && (!sample || counter_calls.exact(t->sampled_counter) != nullptr);
    return native ? frame::SectionBody::kNative : frame::SectionBody::kAny;
  };
  return writer_section(t, "insert", how, [&](WriterSection&) -> PyObject* {
    if (!native_clock && !call_clock()) return nullptr;
    RBNode* node = t->core->allocate_node(c_size, block);
    if (node == nullptr) {
      PyErr_SetString(PyExc_MemoryError, "Failed to allocate RB node");
      return nullptr;
    }
    Py_INCREF(block);
    t->core->link(node);
    t->block_count += 1;
    if (!count_stat(t, kTotalBlocks, 1) || !count_stat(t, kTotalInsertions, 1) ||
        !count_stat(t, kOperationCount, 1)) {
      return nullptr;
    }
    if (sample && t->use_atomic) {
      OwnedRef r = OwnedRef::steal(counter_increment(t->sampled_counter));
      if (!r) return nullptr;
    }
    Py_RETURN_TRUE;
  }, Py_True);
}

// Counts one removed block; false with an exception set when the statistics are gone.
bool count_removal(TreeObject* t) {
  t->block_count -= 1;
  return count_stat(t, kTotalBlocks, -1) && count_stat(t, kTotalDeletions, 1);
}

// Equality of a stored block with the caller's, holding the stored one for the comparison.
// `stored == block` and then its truth value, as written (no identity shortcut).
int blocks_equal(void* stored, PyObject* block) {
  OwnedRef held = OwnedRef::take(as_block(stored));
  OwnedRef result = OwnedRef::steal(PyObject_RichCompare(held.get(), block, Py_EQ));
  return result ? PyObject_IsTrue(result.get()) : -1;
}

PyObject* Tree_delete(PyObject* self, PyObject* const* v) {
  TreeObject* t = as_tree(self);
  std::uint64_t c_size;
  switch (key_of(self, v[0], &c_size)) {
    case SizeCheck::kNegative: Py_RETURN_FALSE;
    case SizeCheck::kError: return nullptr;
    case SizeCheck::kOk: break;
  }
  PyObject* block = v[1];

  bool found = false;
  auto after = [&] { return frame::bool_result(found); };
  return writer_section(t, "delete", frame::SectionBody::kAny, [&](WriterSection& section) -> PyObject* {
    RBNode* node = t->core->find_node(c_size);
    if (node == nullptr) Py_RETURN_FALSE;
    // Each comparison may run Python code; `prev` and its chain are used only while the
    // section is still the tree's open one (no other writer got in meanwhile).
    int eq = blocks_equal(node->block, block);
    if (eq >= 0 && !section.still_held()) return nullptr;
    if (eq < 0) return nullptr;
    if (eq > 0) {
      section.drop(as_block(node->next != nullptr ? t->core->promote(node) : t->core->delete_node(node)));
    } else {
      RBNode* prev = node;
      for (; prev->next != nullptr; prev = prev->next) {
        eq = blocks_equal(prev->next->block, block);
        if (eq >= 0 && !section.still_held()) return nullptr;
        if (eq < 0) return nullptr;
        if (eq > 0) break;
      }
      if (prev->next == nullptr) Py_RETURN_FALSE;
      section.drop(as_block(t->core->unlink_after(prev)));
    }
    // The tree's reference to the removed block leaves with the section: its finaliser may run
    // then, the record already unlinked.
    found = true;
    if (!count_removal(t)) return nullptr;
    Py_RETURN_TRUE;
  }, after);
}

PyObject* Tree_remove_ge(PyObject* self, PyObject* const* v) {
  TreeObject* t = as_tree(self);
  std::uint64_t c_size = 0;
  switch (key_of(self, v[0], &c_size)) {
    case SizeCheck::kNegative: return PyTuple_Pack(2, Py_None, Py_None);
    case SizeCheck::kError: return nullptr;
    case SizeCheck::kOk: break;
  }
  // A native body: the removed block's reference moves into the result, or, when the result
  // cannot be built, leaves with the section.
  return writer_section(t, "remove_ge", frame::SectionBody::kNative, [&](WriterSection& section) -> PyObject* {
    FreeBlockTree* core = t->core;
    RBNode* node = core->find_best_fit_node(c_size);
    if (node == nullptr) return PyTuple_Pack(2, Py_None, Py_None);
    std::uint64_t actual = node->size.load(std::memory_order_relaxed);
    PyObject* block = as_block(node->next != nullptr ? core->promote(node) : core->delete_node(node));
    if (!count_removal(t)) return section.drop(block), nullptr;
    PyObject* actual_obj = PyLong_FromUnsignedLongLong(actual);
    PyObject* result = actual_obj != nullptr ? PyTuple_New(2) : nullptr;
    if (result == nullptr) {
      Py_XDECREF(actual_obj);  // an int: no finaliser
      section.drop(block);
      return nullptr;
    }
    PyTuple_SET_ITEM(result, 0, actual_obj);
    PyTuple_SET_ITEM(result, 1, block);
    return result;
  });
}

PyObject* Tree_clear(PyObject* self, PyObject* const*) {
  TreeObject* t = as_tree(self);
  return writer_section(t, "clear", frame::SectionBody::kAny, [&](WriterSection&) -> PyObject* {
    PyObject* fresh = new_stats_dict();
    if (fresh == nullptr) return nullptr;
    release_contents(t, fresh);
    if (t->use_atomic && !renew_counters(t)) return nullptr;
    Py_RETURN_NONE;
  });
}

// --- readers --------------------------------------------------------------------------------

// The validated read shared by the finders: up to kMaxRetries attempts, each a walk that counts
// only if the sequence counter was even before it and unchanged after it. `on_valid(node, start)`
// then returns 1 when done, 0 to retry or -1 on error. Returns 1, 0 (gave up) or -1.
// Walks keep the interpreter lock (design note 13), so none registers with the core's deferred
// release; the counter matters when a writer runs Python code inside its section.
template <class Walk, class OnValid>
int validated_read(TreeObject* t, Walk&& walk, OnValid&& on_valid) {
  for (int retry = 0; retry < kMaxRetries; ++retry) {
    std::uint64_t start = t->core->read_begin();
    if ((start & 1) != 0) {
      // In a forked child, a writer left behind in the parent never makes the counter even.
      if (!adopt_after_fork(t)) return -1;
      start = t->core->read_begin();
    }
    // An odd counter set by this very thread means the writer is suspended beneath this call
    // (a block's __eq__ or a finaliser it ran calls a finder): it cannot finish while this
    // thread waits, and it runs Python code only with the tree in shape, so the walk is valid.
    bool own_writer = (start & 1) != 0 && t->lock_holder == PyThreadState_Get();
    if ((start & 1) != 0 && !own_writer) {
      if (!backoff_sleep()) return -1;
      continue;
    }
    RBNode* node = nullptr;
    if (!walk(t->core, &node) || (!own_writer && !t->core->read_valid(start))) continue;
    int done = on_valid(node, start);
    if (done != 0) return done;
  }
  return 0;
}

PyObject* Tree_find_best_fit(PyObject* self, PyObject* const* v) {
  TreeObject* t = as_tree(self);
  // Both parameters are converted at binding, before validation; alignment is then unused.
  OwnedRef size = OwnedRef::steal(frame::to_int_object(v[0], "size", false));
  if (!size) return nullptr;
  OwnedRef alignment = OwnedRef::steal(frame::to_int_object(v[1], "alignment", false));
  if (!alignment) return nullptr;
  std::uint64_t c_size;
  switch (key_of(self, size.get(), &c_size)) {
    case SizeCheck::kNegative: Py_RETURN_NONE;
    case SizeCheck::kError: return nullptr;
    case SizeCheck::kOk: break;
  }
  OwnedRef result;
  int done = validated_read(
      t, [&](const FreeBlockTree* core, RBNode** node) { return core->walk_best_fit(c_size, node); },
      [&](RBNode* node, std::uint64_t) {
        result = OwnedRef::take(node != nullptr ? as_block(node->block) : Py_None);
        return count_stat(t, kTotalSearches, 1) ? 1 : -1;
      });
  if (done < 0) return nullptr;
  return done > 0 ? result.release() : Py_NewRef(Py_None);
}

PyObject* Tree_find_all_exact(PyObject* self, PyObject* const* v) {
  TreeObject* t = as_tree(self);
  std::uint64_t c_size;
  switch (key_of(self, v[0], &c_size)) {
    case SizeCheck::kNegative: return PyList_New(0);
    case SizeCheck::kError: return nullptr;
    case SizeCheck::kOk: break;
  }
  OwnedRef result;
  int done = validated_read(
      t, [&](const FreeBlockTree* core, RBNode** node) { return core->walk_exact(c_size, node); },
      [&](RBNode* node, std::uint64_t) {
        // Making the list runs no Python code (a collection waits for the eval loop), so the
        // chain stays as the walk found it.
        Py_ssize_t count = 0;
        for (RBNode* r = node; r != nullptr; r = r->next) ++count;
        result = OwnedRef::steal(PyList_New(count));
        if (!result) return -1;
        Py_ssize_t i = 0;
        for (RBNode* r = node; r != nullptr; r = r->next) {
          PyList_SET_ITEM(result.get(), i++, Py_NewRef(as_block(r->block)));
        }
        return count_stat(t, kTotalSearches, 1) ? 1 : -1;
      });
  if (done < 0) return nullptr;
  return done > 0 ? result.release() : PyList_New(0);
}

// --- statistics and maintenance -------------------------------------------------------------

PyObject* Tree_get_stats(PyObject* self, PyObject* const*) {
  TreeObject* t = as_tree(self);
  if (!stats_lock_usable(t)) return nullptr;
  OwnedRef stats;
  // When the lock's __exit__ swallows an error: what was built so far; nothing at all if the
  // copy itself failed.
  auto after = [&]() -> PyObject* {
    if (stats) return Py_NewRef(stats.get());
    PyErr_SetString(PyExc_UnboundLocalError,
                    "cannot access local variable 'stats' where it is not associated with a value");
    return nullptr;
  };
  return frame::locked_section(t->stats_lock, frame::SectionBody::kAny, [&]() -> PyObject* {
    StatsHolder holder(t);
    // Held: Python code run by the dict operations may let a clear() replace the tree's.
    OwnedRef live = OwnedRef::take(t->stats);
    if (live.get() == Py_None) {
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'copy'");
      return nullptr;
    }
    if (!flush_stats(t, live.get())) return nullptr;
    stats = OwnedRef::steal(PyDict_Copy(live.get()));
    if (!stats) return nullptr;
    // The figures in the documented order; the sampled count may run a replaced counter's code.
    auto put = [&](PyObject* key, PyObject* value) {
      OwnedRef held = OwnedRef::steal(value);
      return held && PyDict_SetItem(stats.get(), key, held.get()) == 0;
    };
    if (!put(constants.node_count, PyLong_FromUnsignedLongLong(t->block_count)) ||
        !put(constants.height, PyLong_FromLong(FreeBlockTree::compute_height(t->core->root())))) {
      return nullptr;
    }
    PyObject* sampled;
    if (t->use_atomic) {
      sampled = counter_load(t->sampled_counter);
    } else {
      sampled = PyDict_GetItemWithError(live.get(), constants.sampled_operations);  // borrowed
      if (sampled == nullptr && !PyErr_Occurred()) sampled = constants.zero;
      Py_XINCREF(sampled);
    }
    if (!put(constants.sampled_operations, sampled) || !put(constants.is_valid, Py_NewRef(Py_True))) {
      return nullptr;
    }
    return Py_NewRef(stats.get());
  }, after);
}

PyObject* Tree_size(PyObject* self, PyObject* const*) {
  return PyLong_FromUnsignedLongLong(as_tree(self)->block_count);
}

PyObject* Tree_get_size_distribution(PyObject* self, PyObject* const*) {
  TreeObject* t = as_tree(self);
  return writer_section(t, "get_size_distribution", frame::SectionBody::kAny, [&](WriterSection&) -> PyObject* {
    OwnedRef dist = OwnedRef::steal(PyDict_New());
    return dist && collect_distribution(t->core->root(), dist.get()) ? dist.release() : nullptr;
  }, Py_None, false);
}

PyObject* Tree_reset_circuit_breaker(PyObject* self, PyObject* const*) {
  TreeObject* t = as_tree(self);
  if (!stats_lock_usable(t)) return nullptr;
  // Held until after the section: the dict (a clear() may replace the tree's meanwhile) and
  // the values the stores replace.
  OwnedRef live, old_trips, old_count;
  return frame::locked_section(
      t->stats_lock, frame::SectionBody::kAny,
      [&]() -> PyObject* {
        StatsHolder holder(t);
        live = OwnedRef::take(t->stats);
        if (live.get() == Py_None) return stats_cleared(), nullptr;
        PyObject* stats = live.get();
        if (!flush_stats(t, stats)) return nullptr;
        old_trips = OwnedRef::take(PyDict_GetItemWithError(stats, constants.circuit_breaker_trips));
        old_count = OwnedRef::take(PyDict_GetItemWithError(stats, stat_key(kOperationCount)));
        if (PyErr_Occurred() ||
            PyDict_SetItem(stats, constants.circuit_breaker_trips, constants.zero) < 0 ||
            PyDict_SetItem(stats, stat_key(kOperationCount), constants.zero) < 0) {
          return nullptr;
        }
        Py_RETURN_NONE;
      });
}

PyObject* Tree_get_statistics(PyObject*, PyObject* const*) { return PyDict_New(); }

constexpr Param kSize[] = {{"size", {}, "int"}};
constexpr Param kSizeBlock[] = {{"size", {}, "int"}, {"block", {}, "MemoryBlock"}};
constexpr Param kBestFit[] = {{"size", {}, "int"}, {"alignment", Default::of(1), "int"}};

const frame::FunctionDef kSanitize = {"_sanitize_size", "FastRedBlackTree._sanitize_size",
                                      "Validate size.", kSize, "int", Tree_sanitize_size};

const frame::FunctionDef kMethods[] = {
    {"insert", "FastRedBlackTree.insert",
     "Insert block into tree.\n\n"
     "Single-writer operation with sequence counter coordination.\n\n"
     "Args:\n    size: Block size\n    block: MemoryBlock to insert\n\n"
     "Returns:\n    True on success",
     kSizeBlock, "bool", Tree_insert},
    {"find_best_fit", "FastRedBlackTree.find_best_fit",
     "Find best-fit block (LOCK-FREE read).\n\n"
     "Uses the sequence counter for consistency without blocking writers:\n"
     "- even counter: stable state, safe to read\n"
     "- odd counter: write in progress, the reader retries\n"
     "- readers check that the counter is unchanged after the read (detects concurrent writes)\n\n"
     "Args:\n    size: Minimum size\n    alignment: Not used\n\n"
     "Returns:\n    Best-fit block or None",
     kBestFit, "Optional[MemoryBlock]", Tree_find_best_fit},
    {"find_all_exact", "FastRedBlackTree.find_all_exact",
     "Find all blocks of exact size (lock-free read).\n\n"
     "Args:\n    size: Exact size\n\n"
     "Returns:\n    List of all blocks with that size",
     kSize, "List[MemoryBlock]", Tree_find_all_exact},
    {"delete", "FastRedBlackTree.delete",
     "Delete specific block.\n\n"
     "Single-writer operation.\n\n"
     "Args:\n    size: Block size\n    block: Block to delete\n\n"
     "Returns:\n    True if the block was deleted",
     kSizeBlock, "bool", Tree_delete},
    {"remove_ge", "FastRedBlackTree.remove_ge",
     "Remove and return best-fit block >= size.\n\n"
     "Args:\n    size: Minimum size\n\n"
     "Returns:\n    (size, block) or (None, None)",
     kSize, "Tuple[Optional[int], Optional[MemoryBlock]]", Tree_remove_ge},
    {"get_stats", "FastRedBlackTree.get_stats", "Get tree statistics.", {}, "Dict[str, Any]",
     Tree_get_stats},
    {"size", "FastRedBlackTree.size", "Get total block count.", {}, "int", Tree_size},
    {"clear", "FastRedBlackTree.clear", "Clear all blocks.", {}, "None", Tree_clear},
    {"get_size_distribution", "FastRedBlackTree.get_size_distribution", "Get size distribution.",
     {}, "Dict[int, int]", Tree_get_size_distribution},
    {"reset_circuit_breaker", "FastRedBlackTree.reset_circuit_breaker",
     "Reset circuit breaker stats.", {}, "None", Tree_reset_circuit_breaker},
    {"get_statistics", "FastRedBlackTree.get_statistics",
     "Get timing statistics (empty for sampling mode).", {}, "Dict[int, List[float]]",
     Tree_get_statistics},
};

}  // namespace

bool add_tree_methods(const char* module_name) {
  OwnedRef sanitize = OwnedRef::steal(frame::make_function(kSanitize, nullptr, module_name));
  if (!sanitize) return false;
  OwnedRef wrapped = OwnedRef::steal(PyStaticMethod_New(sanitize.get()));
  if (!wrapped || !frame::set_type_attr(&FastRedBlackTree_Type, "_sanitize_size", wrapped.get())) {
    return false;
  }
  for (const frame::FunctionDef& def : kMethods) {
    if (!frame::add_method(&FastRedBlackTree_Type, def, module_name)) return false;
  }
  return true;
}

}  // namespace spanrest
