// Calls of counter methods by native code, in one place for every module that drives
// counters (synchrel's statistics, spanrest's sampling counters). A counter is any object: one
// that is exactly the native AtomicCounter type (counter_api.hpp) takes its native step, with
// the conversion and result of the Python-level method; anything else (a subclass, a
// replacement) gets an ordinary attribute lookup and call. The receiver is held by an owned
// reference across every call, since the call may run code that drops the caller's reference
// (a replaced counter whose method deletes the attribute that held it).
#pragma once

#include <Python.h>

#include <cstdint>

#include "orvane/memory/counter_access/counter_api.hpp"
#include "orvane/memory/counter_access/counter_methods.hpp"

namespace counters {

class CounterCalls {
 public:
  // Interns the method names and records the native counter (type nullptr: none). Run at exec;
  // false with an exception set.
  bool init(NativeCounterApi native);

  // The counter as a native one, or nullptr when it is not exactly the native type.
  AtomicCounterObject* exact(PyObject* obj) const {
    return native_.type != nullptr && Py_IS_TYPE(obj, native_.type)
               ? reinterpret_cast<AtomicCounterObject*>(obj) : nullptr;
  }
  const AtomicCounterOps& ops() const { return *native_.ops; }

  // counter.<method>(a, b) with up to two arguments (nullptr for none); new reference.
  PyObject* call(PyObject* counter, Method method, PyObject* a = nullptr,
                 PyObject* b = nullptr) const;
  // The same with the result dropped: false with an exception set on failure. A native step
  // boxes no result.
  bool apply(PyObject* counter, Method method, PyObject* a = nullptr) const;
  // The compare-and-swap maximum: raises the counter to `value` (an int) when `value` is
  // greater, by load(), comparison and compare_and_swap() until it holds. False with an
  // exception set, also when a signal handler raised between attempts.
  bool raise_to(PyObject* counter, PyObject* value) const;

 private:
  NativeCounterApi native_ = {};
  PyObject* names_[kMethodCount] = {};  // interned method names, by Method
};

}  // namespace counters
