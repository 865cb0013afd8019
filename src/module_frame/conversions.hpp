// Conversions of bound arguments to native values, and the result rules for values that a
// callable declares as `int` objects or exact built-in types. Each converter returns false
// (or nullptr) with a Python exception set; the messages are part of the interface.
//
// The integer and double converters are inline for their common argument, an exact int small
// enough to be stored compactly (one digit) or an exact float: that case is read in a few
// instructions at the call site. Everything else (bool and other int subclasses, large ints,
// objects with __int__ or __float__, and every failure) goes to one out-of-line routine.
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>
#include <type_traits>

namespace frame {

namespace detail {

// The four native integer kinds share one conversion; they differ only in their range and in
// the messages of its two ends (see conversions.cpp).
template <class T>
concept NativeInteger = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                        std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

// The result travels in registers, so that a caller's fast path keeps its value out of memory.
template <class T>
struct Converted {
  T value;
  bool ok;
};

template <NativeInteger T>
Converted<T> to_integer_slow(PyObject* value);
Converted<double> to_double_slow(PyObject* value);
Converted<bool> to_truth_slow(PyObject* value);


// A compact int holds less than one digit's worth of magnitude.
inline constexpr long long kCompactLimit = (1LL << PyLong_SHIFT) - 1;

template <NativeInteger T>
inline bool compact_fits(Py_ssize_t v) {
  if constexpr (static_cast<long long>(std::numeric_limits<T>::min()) <= -kCompactLimit &&
                static_cast<unsigned long long>(std::numeric_limits<T>::max()) >=
                    static_cast<unsigned long long>(kCompactLimit)) {
    return true;  // every compact value is in range
  } else if constexpr (std::is_unsigned_v<T> &&
                       static_cast<unsigned long long>(std::numeric_limits<T>::max()) >=
                           static_cast<unsigned long long>(kCompactLimit)) {
    return v >= 0;
  } else {
    return v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
           static_cast<unsigned long long>(v) <= std::numeric_limits<T>::max();
  }
}

}  // namespace detail

template <detail::NativeInteger T>
inline bool to_integer(PyObject* value, T* out) {
  if (PyLong_CheckExact(value)) [[likely]] {
    auto* integer = reinterpret_cast<PyLongObject*>(value);
    if (PyUnstable_Long_IsCompact(integer)) [[likely]] {
      Py_ssize_t v = PyUnstable_Long_CompactValue(integer);
      if (detail::compact_fits<T>(v)) [[likely]] {
        *out = static_cast<T>(v);
        return true;
      }
    }
  }
  detail::Converted<T> r = detail::to_integer_slow<T>(value);
  *out = r.value;
  return r.ok;
}

inline bool to_int64(PyObject* value, std::int64_t* out) { return to_integer(value, out); }
inline bool to_int32(PyObject* value, std::int32_t* out) { return to_integer(value, out); }
inline bool to_uint32(PyObject* value, std::uint32_t* out) { return to_integer(value, out); }
inline bool to_uint64(PyObject* value, std::uint64_t* out) { return to_integer(value, out); }

inline bool to_double(PyObject* value, double* out) {
  if (PyFloat_CheckExact(value)) [[likely]] {
    *out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
    // Exactly representable: the interpreter's int-to-float conversion gives the same double.
    *out = static_cast<double>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
    return true;
  }
  detail::Converted<double> r = detail::to_double_slow(value);
  *out = r.value;
  return r.ok;
}

inline bool to_truth(PyObject* value, bool* out) {
  if (value == Py_True || value == Py_False || value == Py_None) [[likely]] {
    *out = value == Py_True;
    return true;
  }
  detail::Converted<bool> r = detail::to_truth_slow(value);
  *out = r.value;
  return r.ok;
}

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

// Integer results. The interpreter's conversion from `long` has a shorter path than the one from
// `long long`; on this platform both are 64 bits.
inline PyObject* int64_result(std::int64_t v) {
  if constexpr (sizeof(long) == sizeof(std::int64_t)) {
    return PyLong_FromLong(static_cast<long>(v));
  } else {
    return PyLong_FromLongLong(v);
  }
}
inline PyObject* uint64_result(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) [[likely]] {
    return int64_result(static_cast<std::int64_t>(v));
  }
  return PyLong_FromUnsignedLongLong(v);
}

inline PyObject* bool_result(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

}  // namespace frame
