// FastRedBlackTree's construction, destruction, collector support, slots and type object.
#include "orvane/memory/spanrest/tree_type.hpp"

#include <cstddef>
#include <new>

#include "module_frame/python_compat.hpp"
#include "module_frame/argument_binding.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/extension_type.hpp"
#include "module_frame/held_references.hpp"
#include "module_frame/module_namespace.hpp"
#include "module_frame/owned_ref.hpp"
#include "orvane/memory/spanrest/tree_object.hpp"
#include "orvane/memory/spanrest/fork_recovery.hpp"
#include "orvane/memory/spanrest/tree_contents.hpp"
#include "orvane/memory/spanrest/tree_counters.hpp"
#include "orvane/memory/spanrest/tree_statistics.hpp"

namespace spanrest {
namespace {

using frame::OwnedRef;

void* node_alloc(std::size_t n) { return PyMem_Malloc(n); }
void node_free(void* p) { PyMem_Free(p); }

frame::Binder cinit_binder;  // the constructor's parameters, bound as "__cinit__"

// The five object fields and every block the records own, all seen by the collector (design
// note 17). Destruction first empties the tree (release_contents): an error pending afterwards
// is reported once through the unraisable hook (design note 8), and one pending before is kept.
struct TreeReferences {
  static constexpr frame::HeldReference fields[] = {
      {offsetof(TreeObject, write_lock), true},      {offsetof(TreeObject, operation_counter), true},
      {offsetof(TreeObject, sampled_counter), true}, {offsetof(TreeObject, stats_lock), true},
      {offsetof(TreeObject, stats), true},
  };
  static void release_native(PyObject* self) {
    TreeObject* t = as_tree(self);
    PyObject* pending = PyErr_GetRaisedException();
    release_contents(t);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(constants.dealloc_context);
    PyErr_SetRaisedException(pending);
    delete t->core;
    t->core = nullptr;
  }
  // The records in memory order (design note 18): the tree's shape does not matter, so a visit
  // during a writer's Python code (a block's __eq__, a finaliser) still sees every block. Only
  // the object's own address is prefetched: what the collector keeps beside it differs between
  // builds.
  static int visit_native(PyObject* self, visitproc visit, void* arg) {
    const FreeBlockTree* core = as_tree(self)->core;
    if (core == nullptr) return 0;
    return core->for_each_block([&](void* block) { return visit(static_cast<PyObject*>(block), arg); },
                                [](void* block) { __builtin_prefetch(block); });
  }
  // Empties the tree as clear() does (records detached, then blocks released). Skipped, not
  // deferred, while a section of this tree is open (the collection runs from Python code inside
  // it): the writer goes on with the records it holds (design note 17).
  static void clear_native(PyObject* self) {
    TreeObject* t = as_tree(self);
    if (t->lock_holder != nullptr) return;
    PyObject* pending = PyErr_GetRaisedException();
    release_contents(t);
    reset_stat_counts(t);  // the dict goes too, with the other fields
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(pending);
  }
};
using Held = frame::HeldReferenceType<TreeReferences>;

PyObject* Tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* values[1];
  if (!cinit_binder.bind_tuple(args, kwargs, values)) return nullptr;
  std::uint32_t rate;
  if (!frame::to_uint32(values[0], &rate)) return nullptr;
  OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  TreeObject* t = as_tree(self.get());
  Held::start_from_none(self.get());
  t->core = new (std::nothrow) FreeBlockTree(NodeAllocator{node_alloc, node_free});
  if (t->core == nullptr) return PyErr_NoMemory();
  t->block_count = 0;
  PyObject* lock = frame::new_threading_lock(module_frame);
  if (lock == nullptr) return nullptr;
  Py_SETREF(t->write_lock, lock);
  t->lock_generation = fork_generation;  // a lock made in this process: nothing to adopt
  t->sample_rate = rate;
  // The truth of a module global looked up now; -1 on error.
  auto global_truth = [](PyObject* name) {
    OwnedRef value = OwnedRef::steal(frame::module_global(module_frame, name));
    return value ? PyObject_IsTrue(value.get()) : -1;
  };
  int use = global_truth(constants.atomic_available_name);
  if (use < 0) return nullptr;
  if (use) {
    use = global_truth(constants.atomic_counter_name);
    if (use < 0) return nullptr;
  }
  if (use && !renew_counters(t)) return nullptr;
  t->use_atomic = use != 0;
  lock = frame::new_threading_lock(module_frame);
  if (lock == nullptr) return nullptr;
  Py_SETREF(t->stats_lock, lock);
  t->stats_lock_generation = fork_generation;
  PyObject* stats = new_stats_dict();
  if (stats == nullptr) return nullptr;
  Py_SETREF(t->stats, stats);
  return self.release();
}

// size() looked up on the instance (a subclass may override it).
PyObject* call_size(PyObject* self) {
  if (Py_IS_TYPE(self, &FastRedBlackTree_Type)) {
    return PyLong_FromUnsignedLongLong(as_tree(self)->block_count);
  }
  return PyObject_CallMethodNoArgs(self, constants.size_name);
}

// len() by Python's rule for __len__: the result as an index, ValueError when negative,
// OverflowError when it does not fit.
Py_ssize_t Tree_length(PyObject* self) {
  OwnedRef n = OwnedRef::steal(call_size(self));
  if (!n) return -1;
  OwnedRef index = OwnedRef::steal(PyNumber_Index(n.get()));
  if (!index) return -1;
  int sign = 0;
  if (PyLong_GetSign(index.get(), &sign) < 0) return -1;
  if (sign < 0) {
    PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
    return -1;
  }
  return PyNumber_AsSsize_t(index.get(), PyExc_OverflowError);
}

int Tree_bool(PyObject* self) {
  OwnedRef n = OwnedRef::steal(call_size(self));
  if (!n) return -1;
  OwnedRef positive = OwnedRef::steal(PyObject_RichCompare(n.get(), constants.zero, Py_GT));
  std::int32_t truth;
  if (!positive || !frame::to_int32(positive.get(), &truth)) return -1;
  return truth != 0;
}

PyObject* Tree_repr(PyObject* self) {
  return PyUnicode_FromFormat("FastRedBlackTree(blocks=%llu, native=True)",
                              static_cast<unsigned long long>(as_tree(self)->block_count));
}

PySequenceMethods Tree_as_sequence = {
    Tree_length,  // sq_length
};

PyNumberMethods Tree_as_number = {
    nullptr,    // nb_add
    nullptr,    // nb_subtract
    nullptr,    // nb_multiply
    nullptr,    // nb_remainder
    nullptr,    // nb_divmod
    nullptr,    // nb_power
    nullptr,    // nb_negative
    nullptr,    // nb_positive
    nullptr,    // nb_absolute
    Tree_bool,  // nb_bool
};

// The stubs make the tree generic over its block type; FastRedBlackTree[MyBlock] is then a
// types.GenericAlias at run time too, as for the standard library's generic classes.
PyMethodDef Tree_methods[] = {
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, PyDoc_STR("See PEP 585")},
    {nullptr, nullptr, 0, nullptr},
};

constexpr frame::Param kInit[] = {{"sample_rate", frame::Default::of(100)}};

constexpr const char* kDoc =
    "FastRedBlackTree(sample_rate=100)\n--\n\n"
    "Native intrusive Red-Black tree.\n"
    "\n"
    "Design:\n"
    "- native struct nodes (no Python object per node)\n"
    "- lock-free reads with a sequence counter\n"
    "- a single-writer mutex\n"
    "- an intrusive linked list for same-size blocks\n"
    "\n"
    "Thread safety:\n"
    "- writers hold the mutex and increment the sequence counter\n"
    "- readers validate the sequence counter without locks\n"
    "- reads are consistent\n"
    "\n"
    "Performance: O(log n) insert and delete, O(log n) search with O(1) for same-size blocks,\n"
    "a lock-free read path, native speed.";

}  // namespace

PyTypeObject FastRedBlackTree_Type = frame::extension_type({
    .name = "orvane.memory.spanrest.FastRedBlackTree",
    .basicsize = sizeof(TreeObject),
    .doc = kDoc,
    .new_instance = Tree_new,
    .dealloc = Held::dealloc,
    .traverse = Held::traverse,
    .clear = Held::clear,
    .repr = Tree_repr,
    .number = &Tree_as_number,
    .sequence = &Tree_as_sequence,
    .methods = Tree_methods,
});

bool init_tree_binder() { return cinit_binder.init("__cinit__", kInit); }

}  // namespace spanrest
