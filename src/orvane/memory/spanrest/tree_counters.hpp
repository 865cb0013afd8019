// The tree's two sampling counters: AtomicCounter objects created through the module
// attribute, or any object a subclass put there, called by name (counter_calls.hpp).
#pragma once

#include <Python.h>

#include <cstdint>

namespace spanrest {

struct TreeObject;

PyObject* counter_increment(PyObject* counter);  // the new value, new reference
// counter.increment() and whether its result is a multiple of `rate` (Python's `%`); -1 on error.
int counter_increment_hits(PyObject* counter, std::uint32_t rate);
PyObject* counter_load(PyObject* counter);  // counter.load(), new reference
PyObject* new_atomic_counter();  // AtomicCounter(0), looked up in the module now; new reference
// Gives the tree new operation and sampled counters, in that order; false with an exception set.
bool renew_counters(TreeObject* t);

}  // namespace spanrest
