/*
 * Holds the less common half of argument conversion, reached when the header's inline paths do not
 * apply, together with the checks for int objects and exact types. Native integers go through one
 * template: the object is made an int if it is not one, read as a long long with an overflow flag,
 * then compared with the target's range. The slow converters return the value with a success flag
 * beside it, which the inline callers unpack. A failure found here leaves a Python exception set.
 */
#include "module_frame/conversions.hpp"

#include "module_frame/owned_ref.hpp"

#include <limits>
#include <type_traits>

namespace frame {
namespace {

// An `int` (or subclass) as it is; any other object through its __int__ only, as native
// integer parameters have always been converted (so a float truncates, a str is refused).
[[gnu::noinline]] PyObject* integer_through_int(PyObject* value) {
  // The slot is read directly, so an object that defines only __index__ is refused here, where
  // int() would accept it.
  PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
  if (nb == nullptr || nb->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  PyObject* result = nb->nb_int(value);
  if (result == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  if (PyLong_CheckExact(result)) return result;
  if (PyLong_Check(result)) {
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an "
                         "instance of a strict subclass of int is deprecated, and may be removed "
                         "in a future version of Python.",
                         Py_TYPE(result)->tp_name) < 0) {
      Py_DECREF(result);
      return nullptr;
    }
    return result;
  }
  PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
               Py_TYPE(result)->tp_name);
  Py_DECREF(result);
  return nullptr;
}

// What distinguishes the native integer kinds: the message at each end of the range. nullptr
// leaves the message to the interpreter's own conversion to the 64-bit type (which reports
// "int too big to convert" and the like), as these kinds have always done.
template <class T>
struct IntegerMessages;
template <>
struct IntegerMessages<std::int32_t> {
  static constexpr const char* below = "value too large to convert to int";
  static constexpr const char* above = "value too large to convert to int";
};
template <>
struct IntegerMessages<std::uint32_t> {
  static constexpr const char* below = "can't convert negative value to uint32_t";
  static constexpr const char* above = "value too large to convert to uint32_t";
};
template <>
struct IntegerMessages<std::int64_t> {
  static constexpr const char* below = nullptr;
  static constexpr const char* above = nullptr;
};
template <>
struct IntegerMessages<std::uint64_t> {
  static constexpr const char* below = "can't convert negative value to uint64_t";
  static constexpr const char* above = nullptr;
};

// The interpreter's own 64-bit conversion of an int outside the long long range: it either
// produces the value (an unsigned value above 2^63 - 1) or raises its own OverflowError.
template <class T>
bool interpreter_conversion(PyObject* integer, T* out) {
  if constexpr (std::is_signed_v<T>) {
    long long v = PyLong_AsLongLong(integer);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = static_cast<T>(v);
  } else {
    unsigned long long v = PyLong_AsUnsignedLongLong(integer);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = static_cast<T>(v);
  }
  return true;
}

[[gnu::cold]] bool out_of_range(const char* message) {
  PyErr_SetString(PyExc_OverflowError, message);
  return false;
}

}  // namespace

namespace detail {

template <NativeInteger T>
bool convert_integer(PyObject* value, T* out) {
  using Messages = IntegerMessages<T>;
  // Keeps the int made by __int__ alive until return; an argument that is already an int stays
  // borrowed.
  OwnedRef converted;
  PyObject* integer = value;
  if (!PyLong_Check(value)) {
    converted = OwnedRef::steal(integer_through_int(value));
    if (!converted) return false;
    integer = converted.get();
  }
  int overflow;
  long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
  // A value out of range is not an exception here: it gives -1 with overflow set to -1 or 1 and no
  // error.
  if (v == -1 && PyErr_Occurred()) return false;
  constexpr long long lo = static_cast<long long>(std::numeric_limits<T>::min());
  constexpr unsigned long long hi = std::numeric_limits<T>::max();
  // For uint32_t, -5 gives overflow 0 and v below lo (0), so the "below" message is raised; for
  // int64_t, -2^63 - 1 gives overflow -1 and the interpreter words the error.
  if (overflow < 0 || (overflow == 0 && v < lo)) {
    if constexpr (Messages::below != nullptr) return out_of_range(Messages::below);
    return interpreter_conversion(integer, out);
  }
  // The v >= 0 test guards the cast, which would turn a negative v into a huge number. For
  // uint64_t, 2^63 sets overflow to 1 yet fits, and the interpreter's conversion returns it; 2^64
  // makes that conversion raise.
  if (overflow > 0 || (v >= 0 && static_cast<unsigned long long>(v) > hi)) {
    if constexpr (Messages::above != nullptr) return out_of_range(Messages::above);
    return interpreter_conversion(integer, out);
  }
  *out = static_cast<T>(v);
  return true;
}

template <NativeInteger T>
Converted<T> to_integer_slow(PyObject* value) {
  // The value starts at 0 and is written only on success, so callers that copy it regardless get a
  // defined number.
  Converted<T> r{0, false};
  r.ok = convert_integer(value, &r.value);
  return r;
}

// The header only declares the template, so the four kinds its inline code calls must be
// instantiated here.
template Converted<std::int32_t> to_integer_slow(PyObject*);
template Converted<std::int64_t> to_integer_slow(PyObject*);
template Converted<std::uint32_t> to_integer_slow(PyObject*);
template Converted<std::uint64_t> to_integer_slow(PyObject*);

Converted<double> to_double_slow(PyObject* value) {
  double v = PyFloat_AsDouble(value);
  return {v, !(v == -1.0 && PyErr_Occurred())};
}

Converted<bool> to_truth_slow(PyObject* value) {
  int r = PyObject_IsTrue(value);
  return {r > 0, r >= 0};
}

}  // namespace detail

PyObject* to_int_object(PyObject* value, const char* param, bool none_allowed) {
  if (PyLong_CheckExact(value) || (none_allowed && value == Py_None)) return Py_NewRef(value);
  // Reached by bool and other int subclasses too: True becomes 1, and a float such as 2.7 becomes
  // 2.
  if (value != Py_None && PyNumber_Check(value)) return PyNumber_Long(value);
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               param, "int", Py_TYPE(value)->tp_name);
  return nullptr;
}

bool check_exact(PyObject* value, PyTypeObject* type, const char* param,
                 bool none_allowed) {
  if (Py_IS_TYPE(value, type) || (none_allowed && value == Py_None)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               param, type->tp_name, Py_TYPE(value)->tp_name);
  return false;
}

PyObject* int_result(PyObject* value) {
  // A null value passes through so that a failed call's exception reaches the caller unchanged.
  if (value == nullptr || value == Py_None || PyLong_CheckExact(value)) return value;
  // Owns the stolen reference on both paths below and must outlive the message, which reads the
  // value's type.
  OwnedRef owned = OwnedRef::steal(value);
  if (PyNumber_Check(value)) return PyNumber_Long(value);
  PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(value)->tp_name);
  return nullptr;
}

PyObject* exact_result(PyObject* value, PyTypeObject* type) {
  if (value == nullptr || value == Py_None || Py_IS_TYPE(value, type)) return value;
  // The message reads the type of `value`, so it is built before the reference is dropped.
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
  Py_DECREF(value);
  return nullptr;
}

}  // namespace frame
