#include "orvane/memory/synchrel/dict_template.hpp"
#include "module_frame/constants.hpp"
#include "module_frame/owned_ref.hpp"

namespace synchrel {

bool DictTemplate::init(std::span<PyObject* const> keys) {
  if (prototype_ != nullptr) return true;
  OwnedRef proto = OwnedRef::steal(PyDict_New());
  if (!proto) return false;
  for (PyObject* key : keys) {
    if (PyDict_SetItem(proto.get(), key, Py_None) < 0) return false;
  }
  // Set only once every key is in, so a failed init leaves the template empty and can be tried
  // again.
  keys_ = keys;
  prototype_ = proto.release();
  return true;
}

bool DictTemplate::fix(std::size_t index, PyObject* constant) {
  if (prototype_ == nullptr || index >= keys_.size()) {
    PyErr_SetString(PyExc_SystemError, "no such key in the dict template");
    return false;
  }
  return PyDict_SetItem(prototype_, keys_[index], constant) == 0;
}

bool DictTemplate::Fill::keep() {
  if (count_ >= shape_.keys_.size()) [[unlikely]] {
    PyErr_Format(PyExc_SystemError, "a dict of %zu keys was given a value more", shape_.keys_.size());
    return false;
  }
  ++count_;
  return true;
}

bool DictTemplate::Fill::add(PyObject* stolen) {
  // Owned before any check, so the value is released even when no key is left for it.
  OwnedRef value = OwnedRef::steal(stolen);
  if (!value || !keep()) return false;
  // keep() has already advanced `count_`, so the first value goes to keys_[0].
  return PyDict_SetItem(dict_.get(), shape_.keys_[count_ - 1], value.get()) == 0;
}

PyObject* DictTemplate::Fill::finish() {
  if (count_ != shape_.keys_.size()) [[unlikely]] {
    PyErr_Format(PyExc_SystemError, "a dict of %zu keys was given %zu values", shape_.keys_.size(),
                 count_);
    return nullptr;
  }
  return dict_.release();
}

}  // namespace synchrel
