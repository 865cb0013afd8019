// Static extension types are all built the same way: a subclassable type with a fixed layout,
// optionally collected, without instance dictionary or weak references. This fills the
// interpreter's type table from the few fields that differ.
#pragma once

#include <Python.h>

#include <cstdarg>

namespace frame {

// repr() of an instance that shows its state: the name of its own type (a subclass shows its
// own), then the fields formatted as PyUnicode_FromFormat does, in parentheses:
// "AtomicCounter(value=3)". Runs no Python code. Every such repr reads native state only, as
// the class's native reads do: no override (a subclass's load(), a replaced counter's) is called,
// so a repr cannot raise from user code, recurse, or change what it shows.
inline PyObject* state_repr(PyObject* self, const char* fields_format, ...) {
  va_list args;
  va_start(args, fields_format);
  PyObject* fields = PyUnicode_FromFormatV(fields_format, args);
  va_end(args);
  if (fields == nullptr) return nullptr;
  PyObject* name = PyType_GetName(Py_TYPE(self));
  PyObject* text = name != nullptr ? PyUnicode_FromFormat("%U(%U)", name, fields) : nullptr;
  Py_XDECREF(name);
  Py_DECREF(fields);
  return text;
}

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
