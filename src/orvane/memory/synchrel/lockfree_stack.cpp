// LockFreeStack: a LIFO of Python objects in raw-allocated nodes. Push and pop take the
// instance's threading.Lock; the size is an atomic that size() reads without it.
#include "module_frame/argument_binding.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/extension_type.hpp"
#include "module_frame/held_references.hpp"
#include "module_frame/lock_section.hpp"
#include "module_frame/module_namespace.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/type_publishing.hpp"
#include "orvane/memory/synchrel/lockfree_stack.hpp"
#include "orvane/memory/synchrel/synchrel_module.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace synchrel {
namespace {

using frame::OwnedRef;

struct StackNode {
  PyObject* item;   // owned; None is stored as the None object
  StackNode* next;
};

struct LockFreeStackObject {
  PyObject_HEAD
  StackNode* head;                  // changed only under `lock`
  std::atomic<std::int64_t> size;   // changed only under `lock`, read without it
  PyObject* lock;                   // owned threading.Lock
};

LockFreeStackObject* as_stack(PyObject* self) {
  return reinterpret_cast<LockFreeStackObject*>(self);
}

// The sections below are native: push links a node allocated before it, pop unlinks one that
// is freed after it, and the item's reference only moves between node and caller.
using frame::SectionBody;

PyObject* LockFreeStack_push(PyObject* self, PyObject* const* values) {
  LockFreeStackObject* s = as_stack(self);
  auto* node = static_cast<StackNode*>(PyMem_RawMalloc(sizeof(StackNode)));
  if (node == nullptr) {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate stack node");
    return nullptr;
  }
  node->item = Py_NewRef(values[0]);
  node->next = nullptr;
  bool linked = false;
  PyObject* result = frame::locked_section(s->lock, SectionBody::kNative, [&] {
    node->next = s->head;
    s->head = node;
    s->size.fetch_add(1, std::memory_order_seq_cst);
    linked = true;
    return Py_NewRef(Py_None);
  });
  if (!linked) {  // the lock could not be taken: the stack is unchanged
    Py_DECREF(node->item);
    PyMem_RawFree(node);
  }
  return result;
}

PyObject* LockFreeStack_pop(PyObject* self, PyObject* const*) {
  LockFreeStackObject* s = as_stack(self);
  StackNode* unlinked = nullptr;
  // The item's reference passes from the node to the result; should __exit__ raise, the
  // result is dropped with it, so an unlinked item never leaks.
  PyObject* result = frame::locked_section(s->lock, SectionBody::kNative, [&] {
    StackNode* node = s->head;
    if (node == nullptr) return Py_NewRef(Py_None);
    s->head = node->next;
    s->size.fetch_add(-1, std::memory_order_seq_cst);
    unlinked = node;
    return node->item;
  });
  PyMem_RawFree(unlinked);
  return result;
}

PyObject* LockFreeStack_is_empty(PyObject* self, PyObject* const*) {
  LockFreeStackObject* s = as_stack(self);
  return frame::locked_section(s->lock, SectionBody::kNative,
                               [&] { return frame::bool_result(s->head == nullptr); });
}

PyObject* LockFreeStack_size(PyObject* self, PyObject* const*) {
  // The same full-barrier read as AtomicCounter.load() (atomic_counter.cpp).
  std::int64_t seen = 0;
  as_stack(self)->size.compare_exchange_strong(seen, 0, std::memory_order_seq_cst);
  return PyLong_FromLongLong(seen);
}

// "LockFreeStack(size=2)": the size as size() reads it, without the lock.
PyObject* LockFreeStack_repr(PyObject* self) {
  OwnedRef size = OwnedRef::steal(LockFreeStack_size(self, nullptr));
  if (!size) return nullptr;
  return frame::state_repr(self, "size=%S", size.get());
}

// Takes every node off the stack at once, then releases the items from the top and frees the
// nodes: a finaliser run by a release meets an empty stack, and what it pushes stays.
void release_items(LockFreeStackObject* s) {
  // Releasing items can run arbitrary finalisers; an exception pending now must survive them.
  PyObject* pending = PyErr_GetRaisedException();
  StackNode* node = s->head;
  s->head = nullptr;
  s->size.store(0, std::memory_order_seq_cst);
  while (node != nullptr) {
    StackNode* next = node->next;
    Py_DECREF(node->item);
    PyMem_RawFree(node);
    node = next;
  }
  PyErr_SetRaisedException(pending);
}

// Destruction releases the remaining items, then the lock. The collector sees the lock and
// every item (an item may refer back to its stack); clearing for it empties the stack. Push and
// pop change the nodes only in native sections, which the collector cannot interrupt.
struct StackReferences {
  static constexpr frame::HeldReference fields[] = {{offsetof(LockFreeStackObject, lock), true}};
  static void release_native(PyObject* self) { release_items(as_stack(self)); }
  static int visit_native(PyObject* self, visitproc visit, void* arg) {
    for (const StackNode* node = as_stack(self)->head; node != nullptr; node = node->next) {
      Py_VISIT(node->item);
    }
    return 0;
  }
  static void clear_native(PyObject* self) { release_items(as_stack(self)); }
};
using Held = frame::HeldReferenceType<StackReferences>;

PyObject* LockFreeStack_new(PyTypeObject* type, PyObject*, PyObject*) {
  OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  LockFreeStackObject* s = as_stack(self.get());
  s->head = nullptr;
  new (&s->size) std::atomic<std::int64_t>(0);
  Held::start_from_none(self.get());
  PyObject* lock = frame::new_threading_lock(module_frame);
  if (lock == nullptr) return nullptr;
  Py_SETREF(s->lock, lock);
  return self.release();
}

constexpr frame::Param kItem[] = {{"item"}};

const frame::FunctionDef kMethods[] = {
    {"push", "LockFreeStack.push", "Push item onto stack.", kItem, nullptr, LockFreeStack_push},
    {"pop", "LockFreeStack.pop", "Pop item from stack.", {}, "Optional[object]", LockFreeStack_pop},
    {"is_empty", "LockFreeStack.is_empty", "Check if stack is empty.", {}, "bool",
     LockFreeStack_is_empty},
    {"size", "LockFreeStack.size", "Get approximate stack size.", {}, "int", LockFreeStack_size},
};

constexpr const char* kDoc =
    "LockFreeStack(*args, **kwargs)\n--\n\n"
    "Lock-based stack with lock-free size counter.\n"
    "\n"
    "Push and pop take a threading.Lock for the head, while the size uses lock-free atomics.\n"
    "Push and pop are lock-based despite the class name: lock-free linked structures would\n"
    "need hazard pointers under reference counting.\n"
    "\n"
    "Performance goals: push ~100-200 ns, pop ~150-250 ns, size < 20 ns.";

}  // namespace

PyTypeObject LockFreeStack_Type = frame::extension_type({
    .name = "orvane.memory.synchrel.LockFreeStack",
    .basicsize = sizeof(LockFreeStackObject),
    .doc = kDoc,
    .new_instance = LockFreeStack_new,
    .dealloc = Held::dealloc,
    .traverse = Held::traverse,
    .clear = Held::clear,
    .repr = LockFreeStack_repr,
});

bool add_lockfree_stack_methods(const char* module_name) {
  return frame::add_methods(&LockFreeStack_Type, kMethods, module_name);
}

}  // namespace synchrel
