// The interpreter's public C API as its newest supported release spells it, on every release the
// project builds for (3.12 to 3.15). Code elsewhere calls the public names only; where an older
// release lacks one, it is defined here from that release's own (private but stable there)
// function, so no source file needs a version test and no build calls a function its release
// deprecates. Include this instead of <Python.h>.
//
// Each shim behaves as the public function it stands in for, including its result convention
// (1 found / 0 absent / -1 error for the *Ref lookups) and the errors it sets.
#pragma once

#include <Python.h>

// 3.13: PyThreadState_GetUnchecked, Py_IsFinalizing, PyDict_GetItemRef, PyDict_GetItemStringRef,
// PyTime_t with PyTime_PerfCounter.
#if PY_VERSION_HEX < 0x030D0000

// The current thread state, or null when this thread does not hold the interpreter lock (no
// fatal error, unlike PyThreadState_Get). Public since 3.13 (gh-108867).
static inline PyThreadState* PyThreadState_GetUnchecked(void) { return _PyThreadState_UncheckedGet(); }

// Public since 3.13 (gh-108014).
static inline int Py_IsFinalizing(void) { return _Py_IsFinalizing(); }

// PyDict_GetItemRef and PyDict_GetItemStringRef: added in 3.13 (gh-106004).
static inline int PyDict_GetItemRef(PyObject* mp, PyObject* key, PyObject** result) {
  PyObject* item = PyDict_GetItemWithError(mp, key);  // borrowed
  if (item != nullptr) {
    *result = Py_NewRef(item);
    return 1;
  }
  *result = nullptr;
  return PyErr_Occurred() ? -1 : 0;
}

static inline int PyDict_GetItemStringRef(PyObject* mp, const char* key, PyObject** result) {
  PyObject* key_obj = PyUnicode_FromString(key);
  if (key_obj == nullptr) {
    *result = nullptr;
    return -1;
  }
  int found = PyDict_GetItemRef(mp, key_obj, result);
  Py_DECREF(key_obj);
  return found;
}

// PyTime_t and PyTime_PerfCounter: added in 3.13 (gh-110850).
typedef _PyTime_t PyTime_t;

// time.perf_counter()'s clock in nanoseconds; -1 with an exception set when it cannot be read.
// Needs the interpreter lock.
static inline int PyTime_PerfCounter(PyTime_t* result) {
  return _PyTime_GetPerfCounterWithInfo(result, nullptr);
}

#endif  // PY_VERSION_HEX < 0x030D0000

// 3.14: PyLong_GetSign.
#if PY_VERSION_HEX < 0x030E0000

// The sign of the int `obj` in *sign (-1, 0 or 1); -1 with TypeError when `obj` is not an int.
// Added in 3.14 (gh-116560).
static inline int PyLong_GetSign(PyObject* obj, int* sign) {
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expect int, got %s", Py_TYPE(obj)->tp_name);
    return -1;
  }
  *sign = _PyLong_Sign(obj);
  return 0;
}

#endif  // PY_VERSION_HEX < 0x030E0000
