// Extension types refuse pickling and copying: their native state has no reduction.
#pragma once

#include <Python.h>

namespace frame {

// Readies a static type and, unless it defines __reduce__, __reduce_ex__ or __getstate__ of its
// own, installs a __reduce__ and a __setstate__ that raise TypeError. Then publishes the type
// in `module` under its class name.
bool ready_and_publish(PyObject* module, PyTypeObject* type, const char* class_name);

}  // namespace frame
