#include "orvane/memory/spanrest/size_validation.hpp"

#include "orvane/memory/spanrest/spanrest_module.hpp"
#include "orvane/memory/spanrest/tree_type.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/owned_ref.hpp"

namespace spanrest {

using frame::OwnedRef;

PyObject* sanitize_size_impl(PyObject* size_arg) {
  OwnedRef size = OwnedRef::steal(frame::to_int_object(size_arg, "size", false));
  if (!size) return nullptr;
  int overflow;
  long long v = PyLong_AsLongLongAndOverflow(size.get(), &overflow);
  if (overflow == 0 && v == 0) return Py_NewRef(constants.zero);
  // Only the sign matters here: -5 and -2**70 raise ValueError, while 2**70 overflows upwards and
  // is returned whole.
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_Format(PyExc_ValueError, "Invalid size: %S", size.get());
    return nullptr;
  }
  return size.release();
}

PyObject* sanitized_size(PyObject* self, PyObject* size) {
  if (Py_IS_TYPE(self, &FastRedBlackTree_Type)) return sanitize_size_impl(size);
  PyObject* args[2] = {self, size};
  return frame::int_result(PyObject_VectorcallMethod(constants.sanitize_size_name, args,
                                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace spanrest
