/*
 * Makes a failed native call visible in Python tracebacks by building an empty code object and a
 * frame for it, then recording that frame on the pending exception.
 */
#include "module_frame/traceback.hpp"

#include <Python.h>
#include <frameobject.h>

#include "module_frame/owned_ref.hpp"

namespace frame {

void add_traceback(const char* function, const char* filename, int line) {
  // Taken out first, since the calls below may set errors; PyTraceBack_Here needs it pending
  // again.
  PyObject* exc = PyErr_GetRaisedException();
  PyCodeObject* code = PyCode_NewEmpty(filename, function, line);
  PyFrameObject* py_frame = nullptr;
  if (code != nullptr) {
    OwnedRef globals = OwnedRef::steal(PyDict_New());
    if (globals) py_frame = PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr);
  }
  if (py_frame != nullptr) {
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(py_frame);
  } else {
    // Failing to describe the failure must not replace it.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
  }
  Py_XDECREF(py_frame);
  Py_XDECREF(code);
}

}  // namespace frame
