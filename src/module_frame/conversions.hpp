// Conversions of bound arguments to native values, and the result rules for values that a
// callable declares as `int` objects or exact built-in types. Each converter returns false
// (or nullptr) with a Python exception set; the messages are part of the interface.
#pragma once

#include <Python.h>

#include <cstdint>

namespace frame {

bool to_int64(PyObject* value, std::int64_t* out) noexcept;
bool to_int32(PyObject* value, std::int32_t* out) noexcept;
bool to_uint32(PyObject* value, std::uint32_t* out) noexcept;
bool to_uint64(PyObject* value, std::uint64_t* out) noexcept;
bool to_double(PyObject* value, double* out) noexcept;
bool to_truth(PyObject* value, bool* out) noexcept;

// A parameter typed as an `int` object: an exact int as it is, any other number as int(value).
// New reference, or nullptr with TypeError naming the parameter.
PyObject* to_int_object(PyObject* value, const char* param, bool none_allowed) noexcept;

// A parameter typed as an exact built-in type; instances of subclasses are refused.
bool check_exact(PyObject* value, PyTypeObject* type, const char* param,
                 bool none_allowed) noexcept;

// A local or result declared as an `int` object: None and exact ints pass, other numbers
// become int(value), anything else is TypeError "Expected int, got ...". Steals `value`.
PyObject* int_result(PyObject* value) noexcept;

// A local or result declared as an exact built-in type (None passes). Steals `value`.
PyObject* exact_result(PyObject* value, PyTypeObject* type) noexcept;

inline PyObject* bool_result(bool v) noexcept { return Py_NewRef(v ? Py_True : Py_False); }

}  // namespace frame
