// Extension types whose instances hold Python references (a lock, an object slot, counters,
// the items or blocks kept in native records), described once per type:
//
//   struct Refs {
//     static constexpr frame::HeldReference fields[] = {
//         {offsetof(Object, slot), false}, {offsetof(Object, lock), true}};
//     static void release_native(PyObject* self);  // what native records hold; may be empty
//   };
//   using Held = frame::HeldReferenceType<Refs>;
//
// Every listed field holds None from allocation until construction replaces it, so no
// half-built instance ever holds a null or a stale pointer. The collector traverses and clears
// exactly the fields marked `traversed` (the references the type's documented behaviour lets it
// see); clearing puts None back. Destruction runs inside the interpreter's trashcan, so a chain
// of instances each holding the next (a stack pushed into a stack, a slot holding a slot, a tree
// holding a tree as a block) is freed iteratively, at any depth; it releases the native
// contents first, then the fields in the listed order.
#pragma once

#include <Python.h>

namespace frame {

struct HeldReference {
  Py_ssize_t offset;  // of a PyObject* field in the instance struct
  bool traversed;     // seen by the cyclic collector (traverse and clear)
};

template <class Refs>
struct HeldReferenceType {
  static PyObject*& field(PyObject* self, const HeldReference& r) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + r.offset);
  }

  static void start_from_none(PyObject* self) {
    for (const HeldReference& r : Refs::fields) field(self, r) = Py_NewRef(Py_None);
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    for (const HeldReference& r : Refs::fields) {
      if (r.traversed) Py_VISIT(field(self, r));
    }
    return 0;
  }

  static int clear(PyObject* self) {
    for (const HeldReference& r : Refs::fields) {
      if (r.traversed) Py_SETREF(field(self, r), Py_NewRef(Py_None));
    }
    return 0;
  }

  static void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, dealloc)
    Refs::release_native(self);
    for (const HeldReference& r : Refs::fields) Py_CLEAR(field(self, r));
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
  }
};

}  // namespace frame
