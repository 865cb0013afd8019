// LockFreeStack: a LIFO of Python objects in raw-allocated nodes. Push and pop take the
// instance's threading.Lock; the size is an atomic that size() reads without it.
#include "module_frame/frame.hpp"
#include "orvane/memory/synchrel/synchrel_shared.hpp"

#include <atomic>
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

PyObject* LockFreeStack_push(PyObject* self, PyObject* const* values) {
  LockFreeStackObject* s = as_stack(self);
  auto* node = static_cast<StackNode*>(PyMem_RawMalloc(sizeof(StackNode)));
  if (node == nullptr) {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate stack node");
    return nullptr;
  }
  node->item = Py_NewRef(values[0]);
  node->next = nullptr;
  frame::WithBlock locked;
  if (!locked.enter(s->lock)) {
    Py_DECREF(node->item);
    PyMem_RawFree(node);
    return nullptr;
  }
  node->next = s->head;
  s->head = node;
  s->size.fetch_add(1, std::memory_order_seq_cst);
  if (!locked.leave()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* LockFreeStack_pop(PyObject* self, PyObject* const*) {
  LockFreeStackObject* s = as_stack(self);
  StackNode* node = nullptr;
  {
    frame::WithBlock locked;
    if (!locked.enter(s->lock)) return nullptr;
    node = s->head;
    if (node != nullptr) {
      s->head = node->next;
      s->size.fetch_add(-1, std::memory_order_seq_cst);
    }
    if (!locked.leave()) {
      if (node == nullptr) return nullptr;
      // The node is unlinked already: its item goes nowhere but must not leak.
      Py_DECREF(node->item);
      PyMem_RawFree(node);
      return nullptr;
    }
  }
  if (node == nullptr) Py_RETURN_NONE;
  PyObject* item = node->item;  // the node's reference passes to the caller
  PyMem_RawFree(node);
  return item;
}

PyObject* LockFreeStack_is_empty(PyObject* self, PyObject* const*) {
  LockFreeStackObject* s = as_stack(self);
  frame::WithBlock locked;
  if (!locked.enter(s->lock)) return nullptr;
  bool empty = s->head == nullptr;
  if (!locked.leave()) return nullptr;
  return frame::bool_result(empty);
}

PyObject* LockFreeStack_size(PyObject* self, PyObject* const*) {
  // A compare-and-exchange of 0 with 0: a full-barrier read that never changes the counter.
  std::int64_t seen = 0;
  as_stack(self)->size.compare_exchange_strong(seen, 0, std::memory_order_seq_cst);
  return PyLong_FromLongLong(seen);
}

PyObject* LockFreeStack_new(PyTypeObject* type, PyObject*, PyObject*) {
  OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  LockFreeStackObject* s = as_stack(self.get());
  s->head = nullptr;
  new (&s->size) std::atomic<std::int64_t>(0);
  s->lock = Py_NewRef(Py_None);
  PyObject* lock = new_lock();
  if (lock == nullptr) return nullptr;
  Py_SETREF(s->lock, lock);
  return self.release();
}

int LockFreeStack_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_stack(self)->lock);
  return 0;
}

int LockFreeStack_clear(PyObject* self) {
  Py_SETREF(as_stack(self)->lock, Py_NewRef(Py_None));
  return 0;
}

void LockFreeStack_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  LockFreeStackObject* s = as_stack(self);
  // Releasing items can run arbitrary finalisers; an exception pending now must survive them.
  PyObject* pending = PyErr_GetRaisedException();
  StackNode* node = s->head;
  s->head = nullptr;
  while (node != nullptr) {
    StackNode* next = node->next;
    Py_DECREF(node->item);
    PyMem_RawFree(node);
    node = next;
  }
  PyErr_SetRaisedException(pending);
  Py_CLEAR(s->lock);
  Py_TYPE(self)->tp_free(self);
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
    .dealloc = LockFreeStack_dealloc,
    .traverse = LockFreeStack_traverse,
    .clear = LockFreeStack_clear,
});

bool add_lockfree_stack_methods(const char* module_name) {
  for (const frame::FunctionDef& def : kMethods) {
    if (!frame::add_method(&LockFreeStack_Type, def, module_name)) return false;
  }
  return true;
}

}  // namespace synchrel
