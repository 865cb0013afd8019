// Conversions of bound arguments to native values, and the result rules for values that a
// callable declares as `int` objects or exact built-in types. Each converter returns false
// (or nullptr) with a Python exception set; the messages are part of the interface.
#pragma once

#include <Python.h>

#include <cstdint>

namespace frame {

bool to_int64(PyObject* value, std::int64_t* out);
bool to_int32(PyObject* value, std::int32_t* out);
bool to_uint32(PyObject* value, std::uint32_t* out);
bool to_uint64(PyObject* value, std::uint64_t* out);
bool to_double(PyObject* value, double* out);
bool to_truth(PyObject* value, bool* out);

// A parameter typed as an `int` object: an exact int as it is, any other number as int(value).
// New reference, or nullptr with TypeError naming the parameter.
PyObject* to_int_object(PyObject* value, const char* param, bool none_allowed);

// A parameter typed as an exact built-in type; instances of subclasses are refused.
bool check_exact(PyObject* value, PyTypeObject* type, const char* param,
                 bool none_allowed);

// A local or result declared as an `int` object: None and exact ints pass, other numbers
// become int(value), anything else is TypeError "Expected int, got ...". Steals `value`.
PyObject* int_result(PyObject* value);

// A local or result declared as an exact built-in type (None passes). Steals `value`.
PyObject* exact_result(PyObject* value, PyTypeObject* type);

inline PyObject* bool_result(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

}  // namespace frame
