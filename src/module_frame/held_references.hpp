// Extension types whose instances hold Python references (a lock, an object slot, counters,
// the items or blocks kept in native records), described once per type:
//
//   struct Refs {
//     static constexpr frame::HeldReference fields[] = {
//         {offsetof(Object, slot), true, frame::Cleared::kToNull}, {offsetof(Object, lock), true}};
//     static void release_native(PyObject* self);  // what native records hold; may be empty
//     // Optional, for types whose native records hold references:
//     static int visit_native(PyObject* self, visitproc visit, void* arg);
//     static void clear_native(PyObject* self);
//   };
//   using Held = frame::HeldReferenceType<Refs>;
//
// Every listed field holds None from allocation until construction replaces it, so no
// half-built instance holds a null or a stale pointer. The collector traverses and clears the
// fields marked `traversed` and, through visit_native and clear_native, every reference the
// native records hold: anything a user can store can lead back to the instance, and a cycle the
// collector cannot see is never freed. Clearing puts None back (null for a slot where null
// means empty) and empties the native records as the type's own clearing does, so finalisers
// run by the releases meet a consistent, empty instance. Traversal only reads: it allocates
// nothing and runs no Python code. Destruction runs inside the interpreter's trashcan, so a
// chain of instances each holding the next (a stack pushed into a stack, a tree holding a tree
// as a block) is freed iteratively; it releases the native contents first, then the fields in
// the listed order.
#pragma once

#include <Python.h>

namespace frame {

// What clearing for the collector leaves in a field.
enum class Cleared : bool { kToNone, kToNull };

struct HeldReference {
  Py_ssize_t offset;  // of a PyObject* field in the instance struct
  bool traversed;     // seen by the cyclic collector (traverse and clear)
  Cleared cleared = Cleared::kToNone;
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
    if constexpr (requires { Refs::visit_native(self, visit, arg); }) {
      return Refs::visit_native(self, visit, arg);
    }
    return 0;
  }

  static int clear(PyObject* self) {
    if constexpr (requires { Refs::clear_native(self); }) Refs::clear_native(self);
    for (const HeldReference& r : Refs::fields) {
      if (!r.traversed) continue;
      PyObject* empty = r.cleared == Cleared::kToNull ? nullptr : Py_NewRef(Py_None);
      Py_XSETREF(field(self, r), empty);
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
