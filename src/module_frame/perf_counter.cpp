#include "module_frame/perf_counter.hpp"

#include <cstring>

#include "module_frame/owned_ref.hpp"

namespace frame {

InterpreterClock interpreter_clock;

bool find_interpreter_clock() {
  if (interpreter_clock.name != nullptr) return true;
  OwnedRef name = OwnedRef::steal(PyUnicode_InternFromString("perf_counter_ns"));
  if (!name) return false;
  OwnedRef time = OwnedRef::steal(PyImport_ImportModule("time"));
  if (!time) return false;
  PyObject* clock = Py_IS_TYPE(time.get(), &PyModule_Type)
                        ? PyDict_GetItemWithError(PyModule_GetDict(time.get()), name.get())
                        : nullptr;  // borrowed
  if (clock == nullptr && PyErr_Occurred()) return false;
  if (clock != nullptr && PyCFunction_CheckExact(clock) && PyCFunction_GET_SELF(clock) == time.get() &&
      std::strcmp(reinterpret_cast<PyCFunctionObject*>(clock)->m_ml->ml_name, "perf_counter_ns") == 0) {
    interpreter_clock.time = time.release();
    interpreter_clock.perf_counter_ns = Py_NewRef(clock);
  }
  interpreter_clock.name = name.release();
  return true;
}

}  // namespace frame
