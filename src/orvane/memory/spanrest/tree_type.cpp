// FastRedBlackTree's construction, destruction, collector support, slots and type object.
#include "orvane/memory/spanrest/tree_object.hpp"

#include <new>
#include <vector>

namespace spanrest {
namespace {

using frame::OwnedRef;

TreeObject* as_tree(PyObject* self) { return reinterpret_cast<TreeObject*>(self); }

void* node_alloc(std::size_t n) { return PyMem_Malloc(n); }
void node_free(void* p) { PyMem_Free(p); }

// --- native operation table -----------------------------------------------------------------
// For native callers only: each works on the structure and leaves locks and the sequence
// counter to the caller.

void op_recursive_free(TreeObject* t, RBNode*) {
  // The whole tree is detached (the callers reset the root anyway); blocks are released after
  // their records are gone.
  std::vector<void*> blocks;
  try {
    t->core->detach_all(blocks, t->block_count);
  } catch (const std::bad_alloc&) {
    return;
  }
  t->core->reclaim_now();
  for (void* b : blocks) Py_DECREF(static_cast<PyObject*>(b));
}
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

void op_collect_dist_recursive(TreeObject* t, RBNode* node, PyObject* dist) {
  if (node == nullptr || PyErr_Occurred()) return;
  long long count = 1;
  for (RBNode* e = node->next; e != nullptr; e = e->next) ++count;
  OwnedRef key = OwnedRef::steal(PyLong_FromUnsignedLongLong(node->size.load(std::memory_order_relaxed)));
  OwnedRef value = OwnedRef::steal(PyLong_FromLongLong(count));
  if (!key || !value || PyDict_SetItem(dist, key.get(), value.get()) < 0) return;
  op_collect_dist_recursive(t, node->left.load(std::memory_order_relaxed), dist);
  op_collect_dist_recursive(t, node->right.load(std::memory_order_relaxed), dist);
}

PyObject* op_collect_distribution(TreeObject* t) {
  OwnedRef dist = OwnedRef::steal(PyDict_New());
  if (!dist) return nullptr;
  op_collect_dist_recursive(t, t->core->root(), dist.get());
  return PyErr_Occurred() ? nullptr : dist.release();
}

const TreeOps kTreeOps = {
    op_recursive_free, op_allocate_node, op_should_sample, op_record_sample,
    op_rotate_left, op_rotate_right, op_fixup_insert, op_find_node,
    op_find_best_fit_node, op_minimum, op_transplant, op_delete_node,
    op_fixup_delete, op_compute_height, op_collect_distribution, op_collect_dist_recursive,
};

frame::Binder cinit_binder;  // the constructor's parameters, bound as "__cinit__"

// Drops every record and then every block reference, in the tree's release order.
void release_contents(TreeObject* t) {
  if (t->core == nullptr || t->core->root() == nullptr) return;
  std::vector<void*> blocks;
  try {
    t->core->detach_all(blocks, t->block_count);
  } catch (const std::bad_alloc&) {
    return;  // nothing was detached; the records stay with the tree
  }
  t->block_count = 0;
  t->core->reclaim_now();
  for (void* b : blocks) Py_DECREF(static_cast<PyObject*>(b));
}

PyObject* Tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* values[1];
  if (!cinit_binder.bind_tuple(args, kwargs, values)) return nullptr;
  std::uint32_t rate;
  if (!frame::to_uint32(values[0], &rate)) return nullptr;
  OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  TreeObject* t = as_tree(self.get());
  t->ops = &kTreeOps;
  for (PyObject** field : {&t->write_lock, &t->operation_counter, &t->sampled_counter,
                           &t->stats_lock, &t->stats}) {
    *field = Py_NewRef(Py_None);
  }
  t->core = new (std::nothrow) FreeBlockTree(NodeAllocator{node_alloc, node_free});
  if (t->core == nullptr) return PyErr_NoMemory();
  t->block_count = 0;
  PyObject* lock = new_lock();
  if (lock == nullptr) return nullptr;
  Py_SETREF(t->write_lock, lock);
  t->sample_rate = rate;
  PyObject* ns = module_state().namespace_dict;
  PyObject* available = frame::module_global(ns, "ATOMIC_AVAILABLE");  // borrowed
  int use = available != nullptr ? PyObject_IsTrue(available) : -1;
  if (use < 0) return nullptr;
  if (use) {
    PyObject* counter_type = frame::module_global(ns, "AtomicCounter");  // borrowed
    use = counter_type != nullptr ? PyObject_IsTrue(counter_type) : -1;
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
  PyObject* stats = new_stats_dict();
  if (stats == nullptr) return nullptr;
  Py_SETREF(t->stats, stats);
  return self.release();
}

int Tree_traverse(PyObject* self, visitproc visit, void* arg) {
  TreeObject* t = as_tree(self);
  Py_VISIT(t->write_lock);
  Py_VISIT(t->operation_counter);
  Py_VISIT(t->sampled_counter);
  Py_VISIT(t->stats_lock);
  Py_VISIT(t->stats);
  return 0;
}

int Tree_clear_refs(PyObject* self) {
  TreeObject* t = as_tree(self);
  for (PyObject** field : {&t->write_lock, &t->operation_counter, &t->sampled_counter,
                           &t->stats_lock, &t->stats}) {
    Py_SETREF(*field, Py_NewRef(Py_None));
  }
  return 0;
}

void Tree_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  TreeObject* t = as_tree(self);
  PyObject* pending = PyErr_GetRaisedException();
  release_contents(t);
  if (PyErr_Occurred()) {
    OwnedRef context = OwnedRef::steal(
        PyUnicode_FromString("orvane.memory.spanrest.FastRedBlackTree.__dealloc__"));
    PyErr_Print();
    PyErr_WriteUnraisable(context.get());
  }
  PyErr_SetRaisedException(pending);
  delete t->core;
  t->core = nullptr;
  Py_CLEAR(t->write_lock);
  Py_CLEAR(t->operation_counter);
  Py_CLEAR(t->sampled_counter);
  Py_CLEAR(t->stats_lock);
  Py_CLEAR(t->stats);
  Py_TYPE(self)->tp_free(self);
}

// size() looked up on the instance (a subclass may override it).
PyObject* call_size(PyObject* self) {
  if (Py_IS_TYPE(self, &FastRedBlackTree_Type)) {
    return PyLong_FromUnsignedLongLong(as_tree(self)->block_count);
  }
  static PyObject* name = PyUnicode_InternFromString("size");
  return PyObject_CallMethodNoArgs(self, name);
}

Py_ssize_t Tree_length(PyObject* self) {
  OwnedRef n = OwnedRef::steal(call_size(self));
  if (!n) return -1;
  OwnedRef index = OwnedRef::steal(PyNumber_Index(n.get()));
  return index ? PyLong_AsSsize_t(index.get()) : -1;
}

int Tree_bool(PyObject* self) {
  OwnedRef n = OwnedRef::steal(call_size(self));
  if (!n) return -1;
  OwnedRef zero = OwnedRef::steal(PyLong_FromLong(0));
  if (!zero) return -1;
  OwnedRef positive = OwnedRef::steal(PyObject_RichCompare(n.get(), zero.get(), Py_GT));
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
    .dealloc = Tree_dealloc,
    .traverse = Tree_traverse,
    .clear = Tree_clear_refs,
    .repr = Tree_repr,
    .number = &Tree_as_number,
    .sequence = &Tree_as_sequence,
});

bool init_tree_binder() { return cinit_binder.init("__cinit__", kInit); }

}  // namespace spanrest
