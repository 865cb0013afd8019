#include "module_frame/perf_counter.hpp"

#include <cstring>

#include "module_frame/conversions.hpp"
#include "module_frame/owned_ref.hpp"

namespace frame {

InterpreterClock interpreter_clock;
FastPath native_clock_path{"native_clock"};

bool find_interpreter_clock() {
  if (interpreter_clock.name != nullptr) return true;
  OwnedRef name = OwnedRef::steal(PyUnicode_InternFromString("perf_counter_ns"));
  OwnedRef time_name = OwnedRef::steal(PyUnicode_InternFromString("time"));
  if (!name || !time_name) return false;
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
  interpreter_clock.time_name = time_name.release();
  interpreter_clock.name = name.release();
  return true;
}

OwnedRef import_time() {
  PyObject* name = interpreter_clock.time_name;
  // Late in finalisation the interpreter drops sys.modules: asking for the dictionary itself
  // would then end the process, asking for an entry raises.
  if (!interpreter_finalizing()) [[likely]] {
    PyObject* time = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);  // borrowed
    if (time != nullptr && time != Py_None) [[likely]] return OwnedRef::take(time);
  } else {
    OwnedRef time = OwnedRef::steal(PyImport_GetModule(name));
    if (time && time.get() != Py_None) return time;
  }
  if (PyErr_Occurred()) return OwnedRef();
  // Missing or None: the import machinery imports it, or raises what `import time` raises.
  return OwnedRef::steal(PyImport_Import(name));
}

PyObject* perf_counter_ns_of(PyObject* time) {
  if (is_interpreter_clock(time)) [[likely]] {
    std::int64_t ns;
    if (!read_perf_counter_ns(&ns)) return nullptr;
    return int64_result(ns);
  }
  OwnedRef keep = OwnedRef::take(time);  // the call may drop the caller's reference
  return PyObject_CallMethodNoArgs(time, interpreter_clock.name);
}

}  // namespace frame
