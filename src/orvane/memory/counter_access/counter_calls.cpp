#include "orvane/memory/counter_access/counter_calls.hpp"

#include "module_frame/constants.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/owned_ref.hpp"

namespace counters {

using frame::OwnedRef;

bool CounterCalls::init(NativeCounterApi native) {
  native_ = native;
  for (int i = 0; i < kMethodCount; ++i) {
    if (!frame::intern(&names_[i], kMethodNames[i])) return false;
  }
  return true;
}

namespace {

// The native step of `method` on an exact counter; the result is not boxed. Returns false with
// an exception set when an argument fails to convert.
bool native_step(const AtomicCounterOps& ops, AtomicCounterObject* c, Method method,
                 PyObject* a, PyObject* b, std::int64_t* result) {
  std::int64_t x = 0, y = 0;
  if (a != nullptr && !frame::to_int64(a, &x)) return false;
  if (b != nullptr && !frame::to_int64(b, &y)) return false;
  switch (method) {
    case Method::kLoad: *result = ops.load(c); break;
    case Method::kStore: ops.store(c, x); break;
    case Method::kIncrement: *result = ops.increment(c, a != nullptr, x); break;
    case Method::kDecrement: *result = ops.decrement(c, a != nullptr, x); break;
    case Method::kCompareAndSwap: *result = ops.compare_and_swap(c, x, y); break;
    case Method::kFetchAndAdd: *result = ops.fetch_and_add(c, x); break;
  }
  return true;
}

}  // namespace

PyObject* CounterCalls::call(PyObject* counter, Method method, PyObject* a, PyObject* b) const {
  OwnedRef keep = OwnedRef::take(counter);
  if (AtomicCounterObject* c = exact(counter)) {
    std::int64_t result = 0;
    if (!native_step(*native_.ops, c, method, a, b, &result)) return nullptr;
    switch (method) {
      case Method::kStore: Py_RETURN_NONE;
      case Method::kCompareAndSwap: return frame::bool_result(result != 0);
      default: return PyLong_FromLongLong(result);
    }
  }
  PyObject* args[3] = {counter, a, b};
  Py_ssize_t nargs = (a != nullptr) + (b != nullptr);
  return PyObject_VectorcallMethod(names_[static_cast<int>(method)], args,
                                   static_cast<size_t>(nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

bool CounterCalls::apply(PyObject* counter, Method method, PyObject* a) const {
  if (AtomicCounterObject* c = exact(counter)) {
    OwnedRef keep = OwnedRef::take(counter);  // converting `a` may run its __int__
    std::int64_t ignored;
    return native_step(*native_.ops, c, method, a, nullptr, &ignored);
  }
  OwnedRef r = OwnedRef::steal(call(counter, method, a));
  return static_cast<bool>(r);
}

bool CounterCalls::raise_to(PyObject* counter_arg, PyObject* value) const {
  OwnedRef counter = OwnedRef::take(counter_arg);
  AtomicCounterObject* c = exact(counter.get());
  if (c != nullptr && PyLong_CheckExact(value)) {
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      raise_to_maximum(c->cell, v);
      return true;
    }
    // Beyond 64 bits: the loop below gives the method-level outcome (a value below every
    // counter changes nothing, one above raises OverflowError in compare_and_swap).
  }
  for (;;) {
    // A counter whose compare_and_swap keeps failing keeps this loop going; when its methods are
    // built-in callables no bytecode runs in between, so signals (Ctrl-C) are checked here.
    if (PyErr_CheckSignals() < 0) return false;
    OwnedRef seen = OwnedRef::steal(call(counter.get(), Method::kLoad));
    if (!seen) return false;
    int not_greater = PyObject_RichCompareBool(value, seen.get(), Py_LE);
    if (not_greater < 0) return false;
    if (not_greater) return true;
    OwnedRef swapped = OwnedRef::steal(call(counter.get(), Method::kCompareAndSwap, seen.get(), value));
    if (!swapped) return false;
    int done = PyObject_IsTrue(swapped.get());
    if (done < 0) return false;
    if (done) return true;
  }
}

}  // namespace counters
