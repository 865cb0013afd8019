#include "orvane/memory/spanrest/tree_counters.hpp"

#include "orvane/memory/spanrest/spanrest_module.hpp"
#include "orvane/memory/spanrest/tree_object.hpp"
#include "module_frame/module_namespace.hpp"
#include "module_frame/owned_ref.hpp"

namespace spanrest {

using counters::Method;
using frame::OwnedRef;

PyObject* counter_increment(PyObject* counter) {
  return counter_calls.call(counter, Method::kIncrement);
}

int counter_increment_hits(PyObject* counter, std::uint32_t rate) {
  if (counters::AtomicCounterObject* c = counter_calls.exact(counter)) {
    std::int64_t count = counter_calls.ops().increment(c, false, 0);
    // A zero remainder does not depend on the sign convention of the division.
    return rate != 0 && count % static_cast<std::int64_t>(rate) == 0;
  }
  OwnedRef count = OwnedRef::steal(counter_increment(counter));
  if (!count) return -1;
  // The counter has already advanced by now; a rate of 0 only means no sample and avoids a
  // division by zero. With rate 100, counts 100 and 200 hit and 101 does not.
  if (rate == 0) return 0;
  OwnedRef divisor = OwnedRef::steal(PyLong_FromUnsignedLong(rate));
  OwnedRef rest = divisor ? OwnedRef::steal(PyNumber_Remainder(count.get(), divisor.get())) : OwnedRef();
  if (!rest) return -1;
  return PyObject_RichCompareBool(rest.get(), constants.zero, Py_EQ);
}

PyObject* counter_load(PyObject* counter) { return counter_calls.call(counter, Method::kLoad); }

PyObject* new_atomic_counter() {
  OwnedRef type = OwnedRef::steal(frame::module_global(module_frame, constants.atomic_counter_name));
  return type ? PyObject_CallOneArg(type.get(), constants.zero) : nullptr;
}

bool renew_counters(TreeObject* t) {
  PyObject* op = new_atomic_counter();
  if (op == nullptr) return false;
  Py_SETREF(t->operation_counter, op);
  PyObject* sampled = new_atomic_counter();
  if (sampled == nullptr) return false;
  Py_SETREF(t->sampled_counter, sampled);
  return true;
}

}  // namespace spanrest
