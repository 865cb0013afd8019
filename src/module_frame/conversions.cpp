#include "module_frame/conversions.hpp"

#include "module_frame/owned_ref.hpp"

#include <limits>

namespace frame {
namespace {

// An `int` (or subclass) as it is; any other object through its __int__ only, as native
// integer parameters have always been converted (so a float truncates, a str is refused).
[[gnu::noinline]] PyObject* integer_through_int(PyObject* value) {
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

// Reads any integer object as a sign and magnitude check: overflow is -1 (below the long long
// range), +1 (above) or 0 (value in *out).
bool read_long_long(PyObject* integer, long long* out, int* overflow) {
  *out = PyLong_AsLongLongAndOverflow(integer, overflow);
  return !(*out == -1 && PyErr_Occurred());
}

}  // namespace

bool to_int64(PyObject* value, std::int64_t* out) {
  if (PyLong_Check(value)) [[likely]] {
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
  }
  OwnedRef integer = OwnedRef::steal(integer_through_int(value));
  if (!integer) return false;
  long long v = PyLong_AsLongLong(integer.get());
  if (v == -1 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool to_int32(PyObject* value, std::int32_t* out) {
  OwnedRef converted;
  PyObject* integer = value;
  if (!PyLong_Check(value)) {
    converted = OwnedRef::steal(integer_through_int(value));
    if (!converted) return false;
    integer = converted.get();
  }
  long long v;
  int overflow;
  if (!read_long_long(integer, &v, &overflow)) return false;
  if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  *out = static_cast<std::int32_t>(v);
  return true;
}

bool to_uint32(PyObject* value, std::uint32_t* out) {
  OwnedRef converted;
  PyObject* integer = value;
  if (!PyLong_Check(value)) {
    converted = OwnedRef::steal(integer_through_int(value));
    if (!converted) return false;
    integer = converted.get();
  }
  long long v;
  int overflow;
  if (!read_long_long(integer, &v, &overflow)) return false;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint32_t");
    return false;
  }
  if (overflow > 0 || v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint32_t");
    return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool to_uint64(PyObject* value, std::uint64_t* out) {
  OwnedRef converted;
  PyObject* integer = value;
  if (!PyLong_Check(value)) {
    converted = OwnedRef::steal(integer_through_int(value));
    if (!converted) return false;
    integer = converted.get();
  }
  long long v;
  int overflow;
  if (!read_long_long(integer, &v, &overflow)) return false;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
    return false;
  }
  if (overflow == 0) {
    *out = static_cast<std::uint64_t>(v);
    return true;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(integer);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = u;
  return true;
}

bool to_double(PyObject* value, double* out) {
  if (PyFloat_CheckExact(value)) [[likely]] {
    *out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool to_truth(PyObject* value, bool* out) {
  if (value == Py_True || value == Py_False || value == Py_None) {
    *out = value == Py_True;
    return true;
  }
  int r = PyObject_IsTrue(value);
  if (r < 0) return false;
  *out = r != 0;
  return true;
}

PyObject* to_int_object(PyObject* value, const char* param, bool none_allowed) {
  if (PyLong_CheckExact(value) || (none_allowed && value == Py_None)) return Py_NewRef(value);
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
  if (value == nullptr || value == Py_None || PyLong_CheckExact(value)) return value;
  OwnedRef owned = OwnedRef::steal(value);
  if (PyNumber_Check(value)) return PyNumber_Long(value);
  PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(value)->tp_name);
  return nullptr;
}

PyObject* exact_result(PyObject* value, PyTypeObject* type) {
  if (value == nullptr || value == Py_None || Py_IS_TYPE(value, type)) return value;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
  Py_DECREF(value);
  return nullptr;
}

}  // namespace frame
