// AtomicPointer: one object slot with a version that every change bumps, all under the
// instance's threading.Lock. None is never stored as an object: it empties the slot.
#include "module_frame/argument_binding.hpp"
#include "module_frame/extension_type.hpp"
#include "module_frame/held_references.hpp"
#include "module_frame/lock_section.hpp"
#include "module_frame/module_namespace.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/type_publishing.hpp"
#include "orvane/memory/synchrel/atomic_pointer.hpp"
#include "orvane/memory/synchrel/synchrel_module.hpp"

#include <cstddef>
#include <cstdint>

namespace synchrel {
namespace {

using frame::OwnedRef;
using frame::Param;

struct AtomicPointerObject {
  PyObject_HEAD
  PyObject* slot;          // owned, nullptr when empty
  std::uint64_t version;   // read and written only under `lock`
  PyObject* lock;          // owned threading.Lock (None before construction made it)
};

AtomicPointerObject* as_pointer(PyObject* self) {
  return reinterpret_cast<AtomicPointerObject*>(self);
}

// Every section below is native: it only moves references into and out of the slot and reads
// or bumps the version. The reference a store or a successful swap takes out of the slot leaves
// with the section (DroppedReferences), since releasing it may run a finaliser.
using frame::SectionBody;

PyObject* AtomicPointer_load(PyObject* self, PyObject* const*) {
  AtomicPointerObject* p = as_pointer(self);
  return frame::locked_section(p->lock, SectionBody::kNative,
                               [&] { return Py_NewRef(p->slot != nullptr ? p->slot : Py_None); });
}

PyObject* AtomicPointer_store(PyObject* self, PyObject* const* values) {
  AtomicPointerObject* p = as_pointer(self);
  return frame::locked_section(p->lock, SectionBody::kNative, [&](frame::DroppedReferences& dropped) {
    dropped.add(p->slot);
    p->version += 1;
    p->slot = values[0] == Py_None ? nullptr : Py_NewRef(values[0]);
    return Py_NewRef(Py_None);
  });
}

PyObject* AtomicPointer_compare_and_swap(PyObject* self, PyObject* const* values) {
  AtomicPointerObject* p = as_pointer(self);
  PyObject* expected = values[0];
  PyObject* new_value = values[1];
  return frame::locked_section(p->lock, SectionBody::kNative, [&](frame::DroppedReferences& dropped) {
    // Identity only: an empty slot matches None, an occupied one only the very same object.
    if (p->slot == nullptr ? expected != Py_None : p->slot != expected) Py_RETURN_FALSE;
    dropped.add(p->slot);
    p->slot = new_value == Py_None ? nullptr : Py_NewRef(new_value);
    p->version += 1;
    Py_RETURN_TRUE;
  });
}

PyObject* AtomicPointer_get_version(PyObject* self, PyObject* const*) {
  AtomicPointerObject* p = as_pointer(self);
  return frame::locked_section(p->lock, SectionBody::kNative,
                               [&] { return PyLong_FromUnsignedLongLong(p->version); });
}

// "AtomicPointer(version=2)": the version as get_version() reads it, under the lock; the object
// held is not shown (its repr would be Python code).
PyObject* AtomicPointer_repr(PyObject* self) {
  OwnedRef version = OwnedRef::steal(AtomicPointer_get_version(self, nullptr));
  if (!version) return nullptr;
  return frame::state_repr(self, "version=%S", version.get());
}

// The slot is released before the lock. The collector sees both: an object stored in the slot
// may refer back to the pointer, and clearing empties the slot (None, as for store(None)).
struct PointerReferences {
  static constexpr frame::HeldReference fields[] = {
      {offsetof(AtomicPointerObject, slot), true, frame::Cleared::kToNull},
      {offsetof(AtomicPointerObject, lock), true},
  };
  static void release_native(PyObject*) {}
};
using Held = frame::HeldReferenceType<PointerReferences>;

frame::Binder cinit_binder;  // the constructor's parameters, bound as "__cinit__"

PyObject* AtomicPointer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* values[1];
  if (!cinit_binder.bind_tuple(args, kwargs, values)) return nullptr;
  OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  AtomicPointerObject* p = as_pointer(self.get());
  Held::start_from_none(self.get());
  if (values[0] != Py_None) Py_SETREF(p->slot, Py_NewRef(values[0]));
  else Py_CLEAR(p->slot);
  p->version = 0;
  PyObject* lock = frame::new_threading_lock(module_frame);
  if (lock == nullptr) return nullptr;
  Py_SETREF(p->lock, lock);
  return self.release();
}

constexpr Param kValue[] = {{"value"}};
constexpr Param kCas[] = {{"expected"}, {"new_value"}};
constexpr Param kInit[] = {{"initial_value", frame::Default::none()}};

const frame::FunctionDef kMethods[] = {
    {"load", "AtomicPointer.load", "Atomically load pointer value.", {}, "Optional[object]",
     AtomicPointer_load},
    {"store", "AtomicPointer.store", "Atomically store new pointer value.", kValue, nullptr,
     AtomicPointer_store},
    {"compare_and_swap", "AtomicPointer.compare_and_swap", "Atomically compare and swap pointer.",
     kCas, "bool", AtomicPointer_compare_and_swap},
    {"get_version", "AtomicPointer.get_version", "Get current version for ABA detection.", {},
     "int", AtomicPointer_get_version},
};

constexpr const char* kDoc =
    "AtomicPointer(initial_value=None)\n--\n\n"
    "Thread-safe atomic pointer with version tracking.\n"
    "\n"
    "Mitigates the ABA problem by counting versions: every store and every successful\n"
    "compare-and-swap bumps the version. Uses a threading.Lock, because truly lock-free pointer\n"
    "operations would need hazard pointers under reference counting.\n"
    "\n"
    "Performance goals: load and store ~50-100 ns, compare_and_swap ~100-150 ns.";

}  // namespace

PyTypeObject AtomicPointer_Type = frame::extension_type({
    .name = "orvane.memory.synchrel.AtomicPointer",
    .basicsize = sizeof(AtomicPointerObject),
    .doc = kDoc,
    .new_instance = AtomicPointer_new,
    .dealloc = Held::dealloc,
    .traverse = Held::traverse,
    .clear = Held::clear,
    .repr = AtomicPointer_repr,
});

bool add_atomic_pointer_methods(const char* module_name) {
  return frame::add_methods(&AtomicPointer_Type, kMethods, module_name);
}

bool init_atomic_pointer_binder() { return cinit_binder.init("__cinit__", kInit); }

}  // namespace synchrel
