// AtomicCounterWrapper: a plain Python class kept for older callers. It forwards each call to
// the `py_` method of whatever object `self._counter` holds at the time of the call.
#include "module_frame/argument_binding.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "orvane/memory/synchrel/counter_wrapper.hpp"

#include "orvane/memory/synchrel/atomic_counter.hpp"
#include "orvane/memory/synchrel/synchrel_module.hpp"

namespace synchrel {
namespace {

using frame::Default;
using frame::OwnedRef;
using frame::Param;

// The `py_` methods forwarded to, by the wrapper method's position.
using counters::Method;

PyObject* forward(PyObject* self, Method method, PyObject* const* args, Py_ssize_t nargs) {
  OwnedRef counter = OwnedRef::steal(PyObject_GetAttr(self, constants.counter_attr));
  if (!counter) return nullptr;
  PyObject* stack[3] = {counter.get()};
  for (Py_ssize_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
  return PyObject_VectorcallMethod(constants.wrapper_targets[static_cast<int>(method)], stack,
                                   static_cast<size_t>(nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

// Parameter names for the conversion messages.
constexpr const char* kValueName[] = {"value"};
constexpr const char* kDeltaName[] = {"delta"};
constexpr const char* kCasNames[] = {"expected", "new_value"};

// Converts each `int` parameter, then forwards them.
PyObject* forward_ints(PyObject* const* values, Py_ssize_t n, const char* const* names,
                       Method method) {
  OwnedRef converted[2];
  PyObject* args[2];
  for (Py_ssize_t i = 0; i < n; ++i) {
    converted[i] = OwnedRef::steal(frame::to_int_object(values[i + 1], names[i], false));
    if (!converted[i]) return nullptr;
    args[i] = converted[i].get();
  }
  return forward(values[0], method, args, n);
}

// The tables below declare self as an ordinary parameter, so it arrives in values[0] and the first
// argument stays unused. Calling __init__ again binds a new counter in place of the old one.
PyObject* Wrapper_init(PyObject*, PyObject* const* values) {
  OwnedRef initial = OwnedRef::steal(frame::to_int_object(values[1], "initial_value", false));
  if (!initial) return nullptr;
  OwnedRef counter = OwnedRef::steal(
      PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounter_Type), initial.get()));
  if (!counter || PyObject_SetAttrString(values[0], "_counter", counter.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Wrapper_load(PyObject*, PyObject* const* values) {
  return frame::int_result(forward(values[0], Method::kLoad, nullptr, 0));
}

PyObject* Wrapper_store(PyObject*, PyObject* const* values) {
  OwnedRef r = OwnedRef::steal(forward_ints(values, 1, kValueName, Method::kStore));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Wrapper_increment(PyObject*, PyObject* const* values) {
  return frame::int_result(forward_ints(values, 1, kDeltaName, Method::kIncrement));
}

PyObject* Wrapper_decrement(PyObject*, PyObject* const* values) {
  return frame::int_result(forward_ints(values, 1, kDeltaName, Method::kDecrement));
}

PyObject* Wrapper_compare_and_swap(PyObject*, PyObject* const* values) {
  return forward_ints(values, 2, kCasNames, Method::kCompareAndSwap);
}

PyObject* Wrapper_fetch_and_add(PyObject*, PyObject* const* values) {
  return frame::int_result(forward_ints(values, 1, kDeltaName, Method::kFetchAndAdd));
}

// The order in each table fixes the index in `values`: self must stay first, and the ints must
// follow in the order of the name arrays above.
constexpr Param kInit[] = {{"self"}, {"initial_value", Default::of(0), "int"}};
constexpr Param kSelf[] = {{"self"}};
constexpr Param kValue[] = {{"self"}, {"value", {}, "int"}};
// increment() and decrement() without an argument forward 1, whereas fetch_and_add uses kDelta,
// where the argument is required.
constexpr Param kDelta1[] = {{"self"}, {"delta", Default::of(1), "int"}};
constexpr Param kDelta[] = {{"self"}, {"delta", {}, "int"}};
constexpr Param kCas[] = {{"self"}, {"expected", {}, "int"}, {"new_value", {}, "int"}};

const frame::FunctionDef kMethods[] = {
    {"__init__", "AtomicCounterWrapper.__init__", nullptr, kInit, nullptr, Wrapper_init},
    {"load", "AtomicCounterWrapper.load", nullptr, kSelf, "int", Wrapper_load},
    {"store", "AtomicCounterWrapper.store", nullptr, kValue, nullptr, Wrapper_store},
    {"increment", "AtomicCounterWrapper.increment", nullptr, kDelta1, "int", Wrapper_increment},
    {"decrement", "AtomicCounterWrapper.decrement", nullptr, kDelta1, "int", Wrapper_decrement},
    {"compare_and_swap", "AtomicCounterWrapper.compare_and_swap", nullptr, kCas, "bool",
     Wrapper_compare_and_swap},
    {"fetch_and_add", "AtomicCounterWrapper.fetch_and_add", nullptr, kDelta, "int",
     Wrapper_fetch_and_add},
};

}  // namespace

// Builds the class as a `class` statement would: fill a namespace dict, then call type(name,
// bases, namespace). Any failure returns false, and the OwnedRefs drop what was made so far.
bool add_counter_wrapper(PyObject* module) {
  const char* module_name = PyModule_GetName(module);
  if (module_name == nullptr) return false;
  OwnedRef ns = OwnedRef::steal(PyDict_New());
  if (!ns) return false;
  // `__module__` is set explicitly because type() would otherwise take it from the calling frame's
  // globals.
  OwnedRef module_str = OwnedRef::steal(PyUnicode_FromString(module_name));
  OwnedRef qualname = OwnedRef::steal(PyUnicode_FromString("AtomicCounterWrapper"));
  OwnedRef doc = OwnedRef::steal(
      PyUnicode_FromString("Python wrapper for Cython AtomicCounter (backward compatibility)."));
  if (!module_str || !qualname || !doc ||
      PyDict_SetItemString(ns.get(), "__module__", module_str.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) {
    return false;
  }
  for (const frame::FunctionDef& def : kMethods) {
    OwnedRef fn = OwnedRef::steal(frame::make_function(def, nullptr, module_name));
    if (!fn || PyDict_SetItemString(ns.get(), def.name, fn.get()) < 0) return false;
  }
  // "(O)" makes the one-element bases tuple holding `object`.
  OwnedRef cls = OwnedRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type),
                                                       "s(O)O", "AtomicCounterWrapper",
                                                       reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                                                       ns.get()));
  return cls && PyModule_AddObjectRef(module, "AtomicCounterWrapper", cls.get()) == 0;
}

}  // namespace synchrel
