// Publishing what a module body creates: its static types (readied, with the refusal of pickling
// and copying, since their native state has no reduction) and its methods and functions in
// source order.
#pragma once

#include <Python.h>

#include <span>

#include "module_frame/native_function.hpp"

namespace frame {

// Readies a static type and, unless it defines __reduce__, __reduce_ex__ or __getstate__ of its
// own, installs a __reduce__ and a __setstate__ that raise TypeError. Then publishes the type
// in `module` under its class name.
bool ready_and_publish(PyObject* module, PyTypeObject* type, const char* class_name);

// Creates the methods of a static type in the given order (native_function.hpp's add_method).
bool add_methods(PyTypeObject* type, std::span<const FunctionDef> defs, const char* module_name);
// Creates module-level functions in the given order and binds each in the module.
bool add_functions(PyObject* module, std::span<const FunctionDef> defs);

}  // namespace frame
