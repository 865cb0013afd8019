// The one callable type behind every exposed function, method and plain-class method.
//
// It calls through vectorcall, binds like a Python function when read from an instance (a bound
// method) and returns itself when read from its class, so an alias assigned in a class body is
// the same object and staticmethod() wrapping works. Methods of extension types carry their
// owner type: the first argument must be an instance of it and is passed to the
// implementation as `self`; every other argument goes through the shared Binder.
#pragma once

#include <Python.h>

#include <span>

#include "module_frame/argument_binding.hpp"

namespace frame {

// `self` is the receiver for methods of extension types, nullptr otherwise. `values` holds one
// borrowed value per parameter, defaults filled in. Returns a new reference or nullptr.
using Impl = PyObject* (*)(PyObject* self, PyObject* const* values);
// A method's form for a call that passes the receiver alone (every parameter at its default),
// the same as Impl with the defaults, for methods called that way in hot loops.
using ReceiverOnlyImpl = PyObject* (*)(PyObject* self);

struct FunctionDef {
  const char* name;       // bare name: __name__ and binding messages
  const char* qualname;   // "AtomicCounter.increment"
  const char* doc;        // nullptr: no docstring
  std::span<const Param> params;
  const char* returns;    // return annotation, or nullptr
  Impl impl;
  ReceiverOnlyImpl receiver_only = nullptr;  // extension types' methods only; optional
};

struct NativeFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Impl impl;
  ReceiverOnlyImpl receiver_only;  // nullptr: none
  PyTypeObject* owner;     // borrowed (static type); nullptr unless an extension type's method
  PyObject* name;          // owned str
  PyObject* qualname;      // owned str
  PyObject* module;        // owned, any object user code sets; null when unset or cleared
  PyObject* doc;           // owned, None when absent
  PyObject* annotations;   // owned dict; null once cleared, remade on the next read
  Binder binder;
};

extern PyTypeObject NativeFunction_Type;

// Creates a function object (new reference). `owner` is the extension type whose method it is.
PyObject* make_function(const FunctionDef& def, PyTypeObject* owner,
                        const char* module_name);

// Creates a method of a static extension type and stores it in the type's dictionary.
bool add_method(PyTypeObject* type, const FunctionDef& def, const char* module_name);
// Binds `alias` in the type's dictionary to the very object bound to `name`.
bool add_alias(PyTypeObject* type, const char* alias, const char* name);
// Sets a class attribute of a static type after it was readied.
bool set_type_attr(PyTypeObject* type, const char* name, PyObject* value);

// PyType_Ready for this library's static types, safe to retry after it failed.
bool ready_static_type(PyTypeObject* type);

// Creates a module-level function and binds it in the module's namespace.
bool add_function(PyObject* module, const FunctionDef& def);

}  // namespace frame
