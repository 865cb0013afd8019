#include "module_frame/dict_hint.hpp"

namespace frame {

void DictHint::learn(PyObject* dict, PyObject* key) {
  if (misses_.fetch_add(1, std::memory_order_relaxed) % kRelearnEvery != 0) return;
  Py_ssize_t pos = 0;
  PyObject* found_key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &found_key, &value)) {
    if (found_key == key) {
      pos_.store(pos - 1, std::memory_order_relaxed);  // PyDict_Next left it just past the item
      return;
    }
  }
}

}  // namespace frame
