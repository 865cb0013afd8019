#include "orvane/memory/spanrest/tree_statistics.hpp"
#include "module_frame/owned_ref.hpp"


namespace spanrest {

using frame::OwnedRef;

PyObject* new_stats_dict() {
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (PyObject* key : constants.stat_keys) {
    if (PyDict_SetItem(dict.get(), key, constants.zero) < 0) return nullptr;
  }
  return dict.release();
}

bool stats_cleared() {
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
  return false;
}

namespace {

// stats[key] += delta by Python's arithmetic; the usual compact exact int is added natively.
bool add_to_item(PyObject* stats, PyObject* key, std::int64_t delta) {
  OwnedRef value = OwnedRef::steal(PyObject_GetItem(stats, key));
  if (!value) return false;
  OwnedRef sum;
  auto* number = reinterpret_cast<PyLongObject*>(value.get());
  std::int64_t native_sum;
  // A compact value fits in 64 bits, so only the sum can overflow. Larger ints, bools and other
  // types take the PyNumber_Add path.
  if (PyLong_CheckExact(value.get()) && PyUnstable_Long_IsCompact(number) &&
      !__builtin_add_overflow(static_cast<std::int64_t>(PyUnstable_Long_CompactValue(number)), delta,
                              &native_sum)) {
    sum = OwnedRef::steal(PyLong_FromLongLong(native_sum));
  } else {
    OwnedRef step = OwnedRef::steal(PyLong_FromLongLong(delta));
    if (!step) return false;
    sum = OwnedRef::steal(PyNumber_Add(value.get(), step.get()));
  }
  return sum && PyObject_SetItem(stats, key, sum.get()) == 0;
}

}  // namespace

bool flush_stats(TreeObject* t, PyObject* stats) {
  for (int k = 0; k < kStatKeys && t->stats == stats; ++k) {
    std::int64_t delta = t->stat_counts[k];
    if (delta == 0) continue;
    t->stat_counts[k] = 0;
    if (!add_to_item(stats, stat_key(static_cast<StatKey>(k)), delta)) {
      // Added back, not assigned, because Python code may have counted meanwhile: 5 taken and 2
      // new ones make 7.
      if (t->stats == stats) t->stat_counts[k] += delta;
      return false;
    }
  }
  return true;
}

void reset_stat_counts(TreeObject* t) {
  for (std::int64_t& count : t->stat_counts) count = 0;
}

}  // namespace spanrest
