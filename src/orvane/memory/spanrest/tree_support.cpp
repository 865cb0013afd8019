// Helpers shared by the tree's methods: counters, locks, statistics, size validation and the
// writer section.
#include "orvane/memory/spanrest/tree_object.hpp"
#include "orvane/memory/synchrel/atomic_counter.hpp"

namespace spanrest {

using frame::OwnedRef;

// Built on the first call and shared by all callers; C++ makes the initialisation of a local
// static thread-safe.
ModuleState& module_state() {
  static ModuleState state;
  return state;
}

namespace {

// Matches the exact type only. A subclass or any other object gives null, and the callers then go
// through the Python method, so an override still takes effect.
synchrel::AtomicCounterObject* native_counter(PyObject* obj) {
  PyObject* type = module_state().counter_type;
  if (type == nullptr || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type)) return nullptr;
  return reinterpret_cast<synchrel::AtomicCounterObject*>(obj);
}

PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

PyObject* module_attr(const char* name) {
  return frame::module_global(module_state().namespace_dict, name);
}

}  // namespace

PyObject* counter_increment(PyObject* counter) {
  if (auto* c = native_counter(counter)) {
    return PyLong_FromLongLong(c->ops->increment(c, false, 0));
  }
  static PyObject* name = interned("increment");
  return PyObject_CallMethodNoArgs(counter, name);
}

// Counts one operation and tells whether to sample it: 1 when the count is a multiple of rate, 0
// when not, -1 with an exception set. With rate 100, a count of 200 gives 1 and 201 gives 0. A
// rate of 0 never samples, but the counter is still incremented.
int counter_increment_hits(PyObject* counter, std::uint32_t rate) {
  if (auto* c = native_counter(counter)) {
    std::int64_t count = c->ops->increment(c, false, 0);
    // A zero remainder does not depend on the sign convention of the division.
    return rate != 0 && count % static_cast<std::int64_t>(rate) == 0;
  }
  OwnedRef count = OwnedRef::steal(counter_increment(counter));
  if (!count) return -1;
  if (rate == 0) return 0;
  OwnedRef divisor = OwnedRef::steal(PyLong_FromUnsignedLong(rate));
  // A failed divisor leaves rest empty, so one check below covers both failures.
  OwnedRef rest = divisor ? OwnedRef::steal(PyNumber_Remainder(count.get(), divisor.get())) : OwnedRef();
  OwnedRef zero = OwnedRef::steal(PyLong_FromLong(0));
  if (!rest || !zero) return -1;
  return PyObject_RichCompareBool(rest.get(), zero.get(), Py_EQ);
}

PyObject* counter_load(PyObject* counter) {
  if (auto* c = native_counter(counter)) return PyLong_FromLongLong(c->ops->load(c));
  static PyObject* name = interned("load");
  return PyObject_CallMethodNoArgs(counter, name);
}

PyObject* new_atomic_counter() {
  PyObject* type = module_attr("AtomicCounter");
  if (type == nullptr) return nullptr;
  static PyObject* zero = PyLong_FromLong(0);
  return PyObject_CallOneArg(type, zero);
}

PyObject* new_lock() { return frame::new_threading_lock(module_state().namespace_dict); }

// Interns each key on first use and keeps that reference, so callers get a borrowed one. After a
// failure the slot stays null and the next call tries again.
PyObject* stat_key(StatKey k) {
  static PyObject* keys[kStatKeys] = {};
  if (keys[k] == nullptr) {
    // Indexed by StatKey, so the order here must follow the enum.
    static const char* names[kStatKeys] = {"total_blocks", "total_insertions", "total_deletions",
                                           "total_searches", "bucket_hits", "tree_hits",
                                           "operation_count"};
    keys[k] = interned(names[k]);
  }
  return keys[k];
}

PyObject* new_stats_dict() {
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  if (!dict) return nullptr;
  OwnedRef zero = OwnedRef::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;
  for (int k = 0; k < kStatKeys; ++k) {
    PyObject* key = stat_key(static_cast<StatKey>(k));
    if (key == nullptr || PyDict_SetItem(dict.get(), key, zero.get()) < 0) return nullptr;
  }
  return dict.release();
}

bool stats_add(TreeObject* t, PyObject* key, long delta) {
  // A null key comes from a failed stat_key(), which has already set the exception.
  if (key == nullptr) return false;
  if (t->stats == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return false;
  }
  OwnedRef stats = OwnedRef::take(t->stats);  // a finaliser run by the addition may replace it
  OwnedRef value = OwnedRef::steal(PyObject_GetItem(stats.get(), key));
  if (!value) return false;
  OwnedRef step = OwnedRef::steal(PyLong_FromLong(delta));
  if (!step) return false;
  OwnedRef sum = OwnedRef::steal(PyNumber_Add(value.get(), step.get()));
  return sum && PyObject_SetItem(stats.get(), key, sum.get()) == 0;
}

// Returns a new reference to the size as an int, or null with an exception set. Negative sizes
// raise ValueError, while positive ones pass however large they are.
PyObject* sanitize_size_impl(PyObject* size_arg) {
  OwnedRef size = OwnedRef::steal(frame::to_int_object(size_arg, "size", false));
  if (!size) return nullptr;
  int overflow;
  // On overflow v is -1 whatever the sign, so the sign must come from overflow: 2**70 sets it to 1
  // and passes, -2**70 sets it to -1 and is refused.
  long long v = PyLong_AsLongLongAndOverflow(size.get(), &overflow);
  if (overflow == 0 && v == 0) return PyLong_FromLong(0);
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_Format(PyExc_ValueError, "Invalid size: %S", size.get());
    return nullptr;
  }
  return size.release();
}

PyObject* sanitized_size(PyObject* self, PyObject* size) {
  // The direct path is for exact instances; a subclass may override _sanitize_size, so there the
  // method is called.
  if (Py_IS_TYPE(self, &FastRedBlackTree_Type)) return sanitize_size_impl(size);
  static PyObject* name = interned("_sanitize_size");
  PyObject* args[2] = {self, size};
  // The 2 includes self. The flag permits the call to change args[0] for a moment, which this
  // local array allows.
  return frame::int_result(
      PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool WriterSection::enter() {
  PyThreadState* me = PyThreadState_Get();
  // Must come before the lock is taken, since waiting for a lock this thread already holds would
  // never end.
  if (tree_->lock_holder == me) {
    PyErr_Format(PyExc_RuntimeError,
                 "FastRedBlackTree.%s() called on the tree that this thread is changing (from a "
                 "block's __eq__ or a finaliser run while the tree was being changed)",
                 method_);
    return false;
  }
  if (!lock_.enter(tree_->write_lock)) return false;
  // Set only once the lock is held, so a failed acquisition leaves no holder behind and held_
  // stays false.
  tree_->lock_holder = me;
  if (changes_tree_) tree_->core->begin_write();
  held_ = true;
  return true;
}

bool WriterSection::leave() {
  // Ends the write at most once, and while the lock is still held, because another writer may
  // start as soon as it is released.
  if (held_) {
    held_ = false;
    if (changes_tree_) tree_->core->end_write();
    tree_->lock_holder = nullptr;
  }
  return lock_.leave();
}

}  // namespace spanrest
