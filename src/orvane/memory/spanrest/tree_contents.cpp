#include "orvane/memory/spanrest/tree_contents.hpp"

#include "orvane/memory/spanrest/tree_object.hpp"
#include "orvane/memory/spanrest/tree_statistics.hpp"
#include "module_frame/owned_ref.hpp"

namespace spanrest {

using frame::OwnedRef;

void release_contents(TreeObject* t, PyObject* stats) {
  OwnedRef old_stats;  // released last
  FreeBlockTree* core = t->core;
  RBNode* list = core != nullptr ? core->detach_all() : nullptr;
  t->block_count = 0;
  if (stats != nullptr) {
    old_stats = OwnedRef::steal(t->stats);
    t->stats = stats;
    reset_stat_counts(t);
  }
  if (core == nullptr) return;
  // Frees the retired records (no walker registers here: the finders keep the interpreter lock).
  core->reclaim_now();
  std::size_t n = 0;
  for (RBNode* r = list; r != nullptr; r = r->next) ++n;
  auto* blocks = n != 0 ? static_cast<PyObject**>(PyMem_Malloc(n * sizeof(PyObject*))) : nullptr;
  if (blocks == nullptr) {
    // Records not yet freed keep owning their blocks, so the collector still sees those.
    while (list != nullptr) {
      RBNode* next = list->next;
      Py_DECREF(static_cast<PyObject*>(core->free_record(list)));
      list = next;
    }
    core->release_pool();  // unless a finaliser inserted meanwhile
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    RBNode* next = list->next;
    blocks[i] = static_cast<PyObject*>(core->free_record(list));
    list = next;
  }
  // Empty now, so the slabs can go; a finaliser that inserts starts a new one.
  core->release_pool();
  for (std::size_t i = 0; i < n; ++i) Py_DECREF(blocks[i]);
  PyMem_Free(blocks);
}

bool collect_distribution(const RBNode* node, PyObject* dist) {
  if (node == nullptr) return true;
  long long count = 1;
  for (const RBNode* e = node->next; e != nullptr; e = e->next) ++count;
  OwnedRef key = OwnedRef::steal(PyLong_FromUnsignedLongLong(node->size.load(std::memory_order_relaxed)));
  OwnedRef value = OwnedRef::steal(PyLong_FromLongLong(count));
  if (!key || !value || PyDict_SetItem(dist, key.get(), value.get()) < 0) return false;
  return collect_distribution(node->left.load(std::memory_order_relaxed), dist) &&
         collect_distribution(node->right.load(std::memory_order_relaxed), dist);
}

}  // namespace spanrest
