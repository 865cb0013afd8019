/*
 * Readies static types and binds them, their methods and module functions into their namespaces. A
 * type is published only after it is readied and its pickling refusal is settled, so a failure in
 * either step leaves the module without that name. The batch helpers stop at the first failure and
 * leave earlier entries bound.
 */
#include "module_frame/type_publishing.hpp"

#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/python_compat.hpp"

namespace frame {
namespace {

constexpr const char* kNoReduce = "no default __reduce__ due to non-trivial __cinit__";

PyObject* refuse_reduce(PyObject*, PyObject* const*) {
  PyErr_SetString(PyExc_TypeError, kNoReduce);
  return nullptr;
}

constexpr Param kSetstateParams[] = {{"state"}};

// Needs a readied type, because it searches tp_dict directly. Only the type's own entries count,
// so the __reduce__ inherited from object does not prevent the refusal.
bool install_refusal(PyTypeObject* type) {
  for (const char* own : {"__reduce__", "__reduce_ex__", "__getstate__"}) {
    PyObject* present = nullptr;
    int found = PyDict_GetItemStringRef(type->tp_dict, own, &present);
    Py_XDECREF(present);
    // 1 means the type has its own hook and nothing is installed; -1 fails with the lookup's
    // exception; 0 tries the next name.
    if (found != 0) return found > 0;
  }
  OwnedRef module_name = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type),
                                                                "__module__"));
  if (!module_name) return false;
  // Points into module_name's cached UTF-8, so module_name must outlive both add_method calls.
  const char* module = PyUnicode_AsUTF8(module_name.get());
  if (module == nullptr) return false;
  OwnedRef qual_reduce = OwnedRef::steal(PyUnicode_FromFormat("%s.__reduce__", type->tp_name));
  OwnedRef qual_setstate = OwnedRef::steal(PyUnicode_FromFormat("%s.__setstate__", type->tp_name));
  if (!qual_reduce || !qual_setstate) return false;
  const FunctionDef reduce = {"__reduce__", PyUnicode_AsUTF8(qual_reduce.get()), nullptr, {},
                              nullptr, refuse_reduce};
  const FunctionDef setstate = {"__setstate__", PyUnicode_AsUTF8(qual_setstate.get()), nullptr,
                                kSetstateParams, nullptr, refuse_reduce};
  return add_method(type, reduce, module) && add_method(type, setstate, module);
}

}  // namespace

bool ready_and_publish(PyObject* module, PyTypeObject* type, const char* class_name) {
  if (!ready_static_type(type)) return false;
  if (!install_refusal(type)) {
    // Whatever went wrong inside is replaced by one RuntimeError naming the type.
    PyErr_Clear();
    PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
    return false;
  }
  // PyModule_AddObjectRef takes its own reference and steals none, on success or failure.
  return PyModule_AddObjectRef(module, class_name, reinterpret_cast<PyObject*>(type)) == 0;
}

bool add_methods(PyTypeObject* type, std::span<const FunctionDef> defs, const char* module_name) {
  for (const FunctionDef& def : defs) {
    if (!add_method(type, def, module_name)) return false;
  }
  return true;
}

bool add_functions(PyObject* module, std::span<const FunctionDef> defs) {
  for (const FunctionDef& def : defs) {
    if (!add_function(module, def)) return false;
  }
  return true;
}

}  // namespace frame
