// Static extension types are all built the same way: a subclassable type with a fixed layout,
// optionally collected, without instance dictionary or weak references. This fills the
// interpreter's type table from the few fields that differ.
#pragma once

#include <Python.h>

namespace frame {

struct TypeSpec {
  const char* name;                   // dotted: "orvane.memory.synchrel.AtomicCounter"
  Py_ssize_t basicsize;
  const char* doc;                    // may start with "Name(signature)\n--\n\n"
  newfunc new_instance;
  destructor dealloc;
  traverseproc traverse = nullptr;    // set for types that hold Python references
  inquiry clear = nullptr;
  PyGetSetDef* getset = nullptr;
  reprfunc repr = nullptr;            // also serves str()
  PyNumberMethods* number = nullptr;
  PySequenceMethods* sequence = nullptr;
  PyMethodDef* methods = nullptr;     // slots the interpreter looks up by name (__class_getitem__)
};

inline PyTypeObject extension_type(const TypeSpec& spec) {
  PyTypeObject type = {PyVarObject_HEAD_INIT(&PyType_Type, 0)};
  type.tp_name = spec.name;
  type.tp_basicsize = spec.basicsize;
  type.tp_doc = spec.doc;
  type.tp_new = spec.new_instance;
  type.tp_dealloc = spec.dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                  (spec.traverse != nullptr ? Py_TPFLAGS_HAVE_GC : 0);
  type.tp_traverse = spec.traverse;
  type.tp_clear = spec.clear;
  type.tp_getset = spec.getset;
  type.tp_repr = spec.repr;
  type.tp_str = spec.repr;
  type.tp_as_number = spec.number;
  type.tp_as_sequence = spec.sequence;
  type.tp_methods = spec.methods;
  return type;
}

}  // namespace frame
