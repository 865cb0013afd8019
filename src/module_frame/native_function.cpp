#include "module_frame/native_function.hpp"

#include <cstddef>

#include "module_frame/fast_path_hits.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/python_compat.hpp"

namespace frame {
namespace {

[[gnu::cold]] PyObject* raise_bad_receiver(NativeFunction* f, PyObject* self) {
  PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
               f->name, f->owner->tp_name, Py_TYPE(self)->tp_name);
  return nullptr;
}

[[gnu::cold]] PyObject* raise_needs_argument(NativeFunction* f) {
  PyErr_Format(PyExc_TypeError, "%.200s() %s", f->binder.name(), "needs an argument");
  return nullptr;
}

// Calls with keywords, and calls whose arguments do not bind (which raise here).
[[gnu::noinline]] PyObject* bind_and_call(NativeFunction* f, PyObject* self, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* values[kMaxParams];
  bool bound = kwnames != nullptr && f->binder.bind_usual(args, nargs, kwnames, values);
  if (!bound && !f->binder.bind(args, nargs, kwnames, values)) return nullptr;
  return f->impl(self, values);
}

// All positional, some trailing parameters left to their defaults: nothing is live after the
// implementation returns, so this needs no saved registers, only the room for the values.
[[gnu::noinline]] PyObject* call_with_defaults(NativeFunction* f, PyObject* self,
                                               PyObject* const* args, Py_ssize_t nargs) {
  PyObject* values[kMaxParams];
  copy_arguments_then(values, args, nargs, f->binder.defaults(), f->binder.size());
  return f->impl(self, values);
}

// The arguments after the receiver, to the implementation. The common forms need no stack frame
// here, so they end in a jump to the implementation or to one of the two routines above.
inline PyObject* dispatch(NativeFunction* f, PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames == nullptr) [[likely]] {
    if (nargs == f->binder.size()) [[likely]] return f->impl(self, args);
    if (nargs == 0 && f->binder.all_defaulted()) return f->impl(self, f->binder.defaults());
    if (f->binder.fills_defaults(nargs)) return call_with_defaults(f, self, args, nargs);
  }
  return bind_and_call(f, self, args, nargs, kwnames);
}

// Module functions and plain-class methods: no receiver.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunction*>(callable);
  return dispatch(f, nullptr, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// A method call whose first argument is not exactly of the owner type: none at all, an instance
// of a subtype, or a foreign object, which is refused so that the implementation never reads
// foreign memory as its own fields.
[[gnu::noinline]] PyObject* method_call_checked(NativeFunction* f, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 0) return raise_needs_argument(f);
  PyObject* self = args[0];
  if (!PyType_IsSubtype(Py_TYPE(self), f->owner)) return raise_bad_receiver(f, self);
  return dispatch(f, self, args + 1, nargs - 1, kwnames);
}

// Methods of extension types: the receiver is passed as `self`.
PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunction*>(callable);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == 0 || !Py_IS_TYPE(args[0], f->owner)) [[unlikely]] {
    return method_call_checked(f, args, nargs, kwnames);
  }
  return dispatch(f, args[0], args + 1, nargs - 1, kwnames);
}

// Methods with a receiver-only form: a call of the exact owner type with nothing else skips
// binding; every other call takes the usual way.
FastPath receiver_only_path{"receiver_only"};

PyObject* method_receiver_only_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                          PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunction*>(callable);
  if (PyVectorcall_NARGS(nargsf) == 1 && kwnames == nullptr && Py_IS_TYPE(args[0], f->owner)) [[likely]] {
    receiver_only_path.hit();
    return f->receiver_only(args[0]);
  }
  return method_vectorcall(callable, args, nargsf, kwnames);
}

// The tuple-and-dictionary path (type(f).__call__) is the interpreter's PyVectorcall_Call, after
// the two refusals it words otherwise: a method without a receiver, a keyword that is not a str.
PyObject* NativeFunction_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
  auto* f = reinterpret_cast<NativeFunction*>(callable);
  if (f->owner != nullptr && PyTuple_GET_SIZE(args) == 0) {
    PyErr_Format(PyExc_TypeError, "unbound method %.200S() needs an argument", f->qualname);
    return nullptr;
  }
  Py_ssize_t pos = 0;
  PyObject* key;
  while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, nullptr)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->binder.name());
      return nullptr;
    }
  }
  return PyVectorcall_Call(callable, args, kwargs);
}

PyObject* NativeFunction_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

void NativeFunction_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  PyObject_GC_UnTrack(self);
  Py_XDECREF(f->name);
  Py_XDECREF(f->qualname);
  Py_XDECREF(f->module);
  Py_XDECREF(f->doc);
  Py_XDECREF(f->annotations);
  f->binder.clear();
  Py_TYPE(self)->tp_free(self);
}

// Everything user code can reassign (__doc__, __annotations__, __module__; __name__ and
// __qualname__ take str subclasses, which may have attributes) can lead back to the function,
// so the collector sees it all. The call path never reads these fields, so taking part in
// collection costs calls nothing.
int NativeFunction_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  return 0;
}

// Breaks cycles as a Python function's clearing does: __doc__ becomes None, __annotations__ an
// empty dict made on the next read, __module__ unset. The names stay (repr and messages use
// them): a str subclass in a cycle has attributes of its own, which its clearing releases.
int NativeFunction_clear(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_CLEAR(f->module);
  Py_XSETREF(f->doc, Py_NewRef(Py_None));
  Py_CLEAR(f->annotations);
  return 0;
}

PyObject* NativeFunction_repr(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  return PyUnicode_FromFormat("<native function %U at %p>", f->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<NativeFunction*>(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<NativeFunction*>(self)->qualname);
}
PyObject* get_doc(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<NativeFunction*>(self)->doc);
}
PyObject* get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  if (f->annotations == nullptr) {  // cleared by the collector
    f->annotations = PyDict_New();
    if (f->annotations == nullptr) return nullptr;
  }
  return Py_NewRef(f->annotations);
}

PyObject* get_text_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  return f->binder.text_signature(f->owner != nullptr ? "$self" : nullptr);
}

int set_str(PyObject** slot, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}
int set_name(PyObject* self, PyObject* value, void*) {
  return set_str(&reinterpret_cast<NativeFunction*>(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_str(&reinterpret_cast<NativeFunction*>(self)->qualname, value, "__qualname__");
}
int set_doc(PyObject* self, PyObject* value, void*) {
  Py_SETREF(reinterpret_cast<NativeFunction*>(self)->doc, Py_NewRef(value ? value : Py_None));
  return 0;
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(reinterpret_cast<NativeFunction*>(self)->annotations, Py_NewRef(value));
  return 0;
}

PyGetSetDef NativeFunction_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr},
};

PyMemberDef NativeFunction_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(NativeFunction, module), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY, nullptr},
    {nullptr},
};

}  // namespace

PyTypeObject NativeFunction_Type = {
    PyVarObject_HEAD_INIT(&PyType_Type, 0)
    "native_function",                  // tp_name
    sizeof(NativeFunction),             // tp_basicsize
    0,                                  // tp_itemsize
    NativeFunction_dealloc,             // tp_dealloc
    offsetof(NativeFunction, vectorcall),  // tp_vectorcall_offset
    nullptr,                            // tp_getattr
    nullptr,                            // tp_setattr
    nullptr,                            // tp_as_async
    NativeFunction_repr,                // tp_repr
    nullptr,                            // tp_as_number
    nullptr,                            // tp_as_sequence
    nullptr,                            // tp_as_mapping
    nullptr,                            // tp_hash
    NativeFunction_call,                // tp_call
    nullptr,                            // tp_str
    PyObject_GenericGetAttr,            // tp_getattro
    nullptr,                            // tp_setattro
    nullptr,                            // tp_as_buffer
    // The interpreter calls a method descriptor with the receiver as first argument instead of
    // building a bound method for obj.method(...).
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_HAVE_GC,             // tp_flags
    nullptr,                            // tp_doc
    NativeFunction_traverse,            // tp_traverse
    NativeFunction_clear,               // tp_clear
    nullptr,                            // tp_richcompare
    0,                                  // tp_weaklistoffset
    nullptr,                            // tp_iter
    nullptr,                            // tp_iternext
    nullptr,                            // tp_methods
    NativeFunction_members,             // tp_members
    NativeFunction_getset,              // tp_getset
    nullptr,                            // tp_base
    nullptr,                            // tp_dict
    NativeFunction_descr_get,           // tp_descr_get
};

bool ready_static_type(PyTypeObject* type) {
  if (PyType_HasFeature(type, Py_TPFLAGS_READY)) [[likely]] return true;
  // A ready that failed (memory) is simply run again: PyType_Ready keeps what the failed attempt
  // put in place and fills in the rest.
  return PyType_Ready(type) == 0;
}

PyObject* make_function(const FunctionDef& def, PyTypeObject* owner,
                        const char* module_name) {
  if (!ready_static_type(&NativeFunction_Type)) return nullptr;
  OwnedRef obj = OwnedRef::steal(PyType_GenericAlloc(&NativeFunction_Type, 0));
  if (!obj) return nullptr;
  auto* f = reinterpret_cast<NativeFunction*>(obj.get());
  f->receiver_only = owner != nullptr ? def.receiver_only : nullptr;
  f->vectorcall = f->receiver_only != nullptr ? method_receiver_only_vectorcall
                  : owner != nullptr          ? method_vectorcall
                                              : function_vectorcall;
  f->impl = def.impl;
  f->owner = owner;
  new (&f->binder) Binder();
  f->name = PyUnicode_InternFromString(def.name);
  f->qualname = PyUnicode_FromString(def.qualname);
  f->module = PyUnicode_FromString(module_name);
  f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
  f->annotations = PyDict_New();
  if (!f->name || !f->qualname || !f->module || !f->doc || !f->annotations) return nullptr;
  for (const Param& p : def.params) {
    if (p.annotation == nullptr) continue;
    OwnedRef text = OwnedRef::steal(PyUnicode_FromString(p.annotation));
    if (!text || PyDict_SetItemString(f->annotations, p.name, text.get()) < 0) return nullptr;
  }
  if (def.returns != nullptr) {
    OwnedRef text = OwnedRef::steal(PyUnicode_FromString(def.returns));
    if (!text || PyDict_SetItemString(f->annotations, "return", text.get()) < 0) return nullptr;
  }
  if (!f->binder.init(def.name, def.params)) return nullptr;
  return obj.release();
}

bool set_type_attr(PyTypeObject* type, const char* name, PyObject* value) {
  // The module's own static types are immutable from Python; their dictionary is filled here,
  // during exec, and the type's attribute cache told.
  if (PyDict_SetItemString(type->tp_dict, name, value) < 0) return false;
  PyType_Modified(type);
  return true;
}

bool add_method(PyTypeObject* type, const FunctionDef& def, const char* module_name) {
  OwnedRef fn = OwnedRef::steal(make_function(def, type, module_name));
  return fn && set_type_attr(type, def.name, fn.get());
}

bool add_alias(PyTypeObject* type, const char* alias, const char* name) {
  PyObject* found = nullptr;
  int present = PyDict_GetItemStringRef(type->tp_dict, name, &found);
  if (present == 0) {
    PyErr_Format(PyExc_AttributeError, "type object '%.100s' has no attribute '%.100s'", type->tp_name, name);
  }
  if (present <= 0) return false;
  OwnedRef target = OwnedRef::steal(found);
  return set_type_attr(type, alias, target.get());
}

bool add_function(PyObject* module, const FunctionDef& def) {
  const char* module_name = PyModule_GetName(module);
  if (module_name == nullptr) return false;
  OwnedRef fn = OwnedRef::steal(make_function(def, nullptr, module_name));
  return fn && PyModule_AddObjectRef(module, def.name, fn.get()) == 0;
}

}  // namespace frame
