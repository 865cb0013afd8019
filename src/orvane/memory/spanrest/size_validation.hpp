// Size validation: FastRedBlackTree._sanitize_size and its call by name.
#pragma once

#include <Python.h>

namespace spanrest {

// self._sanitize_size(size), looked up on the instance, result bound as an `int` local.
PyObject* sanitized_size(PyObject* self, PyObject* size);
// The class's own _sanitize_size.
PyObject* sanitize_size_impl(PyObject* size);

}  // namespace spanrest
