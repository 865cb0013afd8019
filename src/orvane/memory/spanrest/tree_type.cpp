// FastRedBlackTree's construction, destruction, collector support, slots and type object.
#include "orvane/memory/spanrest/tree_type.hpp"

#include <cstddef>
#include <new>

#include "orvane/memory/spanrest/tree_object.hpp"

namespace spanrest {
namespace {

using frame::OwnedRef;

void* node_alloc(std::size_t n) { return PyMem_Malloc(n); }
void node_free(void* p) { PyMem_Free(p); }

// --- native operation table -----------------------------------------------------------------
// For native callers only: each works on the structure and leaves locks and the sequence
// counter to the caller.

// The whole tree goes, whatever node is named (its callers free from the root and reset it).
void op_recursive_free(TreeObject* t, RBNode*) { release_contents(t); }
RBNode* op_allocate_node(TreeObject* t, std::uint64_t size, PyObject* block) {
  RBNode* node = t->core->allocate_node(size, block, 0);
  if (node == nullptr) {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate RB node");
    return nullptr;
  }
  Py_INCREF(block);
  return node;
}
bool op_should_sample(TreeObject* t) { return t->sample_rate == 1; }
void op_record_sample(TreeObject* t) {
  if (!t->use_atomic) return;
  PyObject* r = counter_increment(t->sampled_counter);
  if (r == nullptr) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(t));
  Py_XDECREF(r);
}
void op_rotate_left(TreeObject* t, RBNode* n) { t->core->rotate_left(n); }
void op_rotate_right(TreeObject* t, RBNode* n) { t->core->rotate_right(n); }
void op_fixup_insert(TreeObject* t, RBNode* n) { t->core->fixup_insert(n); }
RBNode* op_find_node(TreeObject* t, std::uint64_t s) { return t->core->find_node(s); }
RBNode* op_find_best_fit_node(TreeObject* t, std::uint64_t s) { return t->core->find_best_fit_node(s); }
RBNode* op_minimum(TreeObject*, RBNode* n) { return FreeBlockTree::minimum(n); }
void op_transplant(TreeObject* t, RBNode* u, RBNode* v) { t->core->transplant(u, v); }
void op_delete_node(TreeObject* t, RBNode* z) { Py_XDECREF(static_cast<PyObject*>(t->core->delete_node(z))); }
void op_fixup_delete(TreeObject* t, RBNode* x, RBNode* p) { t->core->fixup_delete(x, p); }
std::int32_t op_compute_height(TreeObject*, RBNode* n) { return FreeBlockTree::compute_height(n); }
PyObject* op_collect_distribution(TreeObject* t);
void op_collect_dist_recursive(TreeObject*, RBNode* node, PyObject* dist);

}  // namespace

struct TreeOps {
  void (*recursive_free)(TreeObject*, RBNode*);
  RBNode* (*allocate_node)(TreeObject*, std::uint64_t, PyObject*);
  bool (*should_sample)(TreeObject*);
  void (*record_sample)(TreeObject*);
  void (*rotate_left)(TreeObject*, RBNode*);
  void (*rotate_right)(TreeObject*, RBNode*);
  void (*fixup_insert)(TreeObject*, RBNode*);
  RBNode* (*find_node)(TreeObject*, std::uint64_t);
  RBNode* (*find_best_fit_node)(TreeObject*, std::uint64_t);
  RBNode* (*minimum)(TreeObject*, RBNode*);
  void (*transplant)(TreeObject*, RBNode*, RBNode*);
  void (*delete_node)(TreeObject*, RBNode*);
  void (*fixup_delete)(TreeObject*, RBNode*, RBNode*);
  std::int32_t (*compute_height)(TreeObject*, RBNode*);
  PyObject* (*collect_distribution)(TreeObject*);
  void (*collect_dist_recursive)(TreeObject*, RBNode*, PyObject*);
};

namespace {

// Fails with an exception set; the table's slot has no result to say so.
void op_collect_dist_recursive(TreeObject*, RBNode* node, PyObject* dist) {
  (void)collect_distribution(node, dist);
}

PyObject* op_collect_distribution(TreeObject* t) {
  OwnedRef dist = OwnedRef::steal(PyDict_New());
  return dist && collect_distribution(t->core->root(), dist.get()) ? dist.release() : nullptr;
}

const TreeOps kTreeOps = {
    op_recursive_free, op_allocate_node, op_should_sample, op_record_sample,
    op_rotate_left, op_rotate_right, op_fixup_insert, op_find_node,
    op_find_best_fit_node, op_minimum, op_transplant, op_delete_node,
    op_fixup_delete, op_compute_height, op_collect_distribution, op_collect_dist_recursive,
};

frame::Binder cinit_binder;  // the constructor's parameters, bound as "__cinit__"

// The five object fields, all seen by the collector. Destruction first empties the tree
// (release_contents): an error pending afterwards is reported once through the unraisable
// hook, and one pending before is kept.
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
  t->ops = &kTreeOps;
  Held::start_from_none(self.get());
  t->core = new (std::nothrow) FreeBlockTree(NodeAllocator{node_alloc, node_free});
  if (t->core == nullptr) return PyErr_NoMemory();
  t->block_count = 0;
  PyObject* lock = new_lock();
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
  if (use) {
    PyObject* op = new_atomic_counter();
    if (op == nullptr) return nullptr;
    Py_SETREF(t->operation_counter, op);
    PyObject* sampled = new_atomic_counter();
    if (sampled == nullptr) return nullptr;
    Py_SETREF(t->sampled_counter, sampled);
  }
  t->use_atomic = use != 0;
  lock = new_lock();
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
  if (_PyLong_Sign(index.get()) < 0) {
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
});

bool init_tree_binder() { return cinit_binder.init("__cinit__", kInit); }

}  // namespace spanrest
