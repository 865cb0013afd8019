#include "orvane/memory/spanrest/tree_statistics.hpp"

#include "orvane/memory/spanrest/tree_object.hpp"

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

bool stats_add(TreeObject* t, StatKey k, long delta) {
  PyObject* key = stat_key(k);
  if (t->stats == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return false;
  }
  OwnedRef stats = OwnedRef::take(t->stats);  // a finaliser run by the addition may replace it
  if (PyDict_CheckExact(stats.get())) {
    // The usual case, an exact dict holding an exact int: the lookup of an exact str key may
    // still run a colliding key's __eq__, but nothing runs between it and the read of the
    // value, and int addition runs no Python code, so the item is updated directly. The item
    // read is the one a lookup finds, which is not always the one whose key is `key` itself.
    PyObject* value = PyDict_GetItemWithError(stats.get(), key);  // borrowed
    if (value != nullptr && PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(
                                                            reinterpret_cast<PyLongObject*>(value))) {
      Py_ssize_t sum = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)) + delta;
      OwnedRef boxed = OwnedRef::steal(frame::int64_result(sum));
      return boxed && PyDict_SetItem(stats.get(), key, boxed.get()) == 0;
    }
    if (value == nullptr && PyErr_Occurred()) return false;
  }
  OwnedRef value = OwnedRef::steal(PyObject_GetItem(stats.get(), key));
  if (!value) return false;
  OwnedRef step = OwnedRef::steal(PyLong_FromLong(delta));
  if (!step) return false;
  OwnedRef sum = OwnedRef::steal(PyNumber_Add(value.get(), step.get()));
  return sum && PyObject_SetItem(stats.get(), key, sum.get()) == 0;
}

}  // namespace spanrest
