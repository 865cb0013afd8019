// Lookups of a fixed interned str key in a dict whose items stay where they are (a module's
// namespace, sys.modules, a dict built with its keys in a known order).
//
// A hashed lookup costs a hash probe and a key comparison per colliding entry. PyDict_Next
// reaches an item by position in a few loads, and it takes any position: out of range it
// returns nothing, on a removed item it moves on to the next live one, and whatever it returns
// is a live item of the dict. So the item found at a remembered position is taken only when its
// key is the very key object looked for; a stale position costs one wasted step, never a wrong
// value, and no key comparison (so no Python code) runs.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace frame {

// The value (borrowed) of the dict's item at position `pos`, as PyDict_Next counts them, when
// that item's key is `key` itself; nullptr otherwise, with nothing pending.
inline PyObject* item_at(PyObject* dict, Py_ssize_t pos, PyObject* key) {
  PyObject* found_key;
  PyObject* value;
  if (PyDict_Next(dict, &pos, &found_key, &value) && found_key == key) return value;
  return nullptr;
}

// Where one key was last found in one dict. Relaxed atomics: a hint is only ever a guess.
class DictHint {
 public:
  // The value under `key` (borrowed) if the remembered position still holds it, else nullptr.
  PyObject* probe(PyObject* dict, PyObject* key) const {
    return item_at(dict, pos_.load(std::memory_order_relaxed), key);
  }
  // After a probe missed and the usual lookup found `key`: looks for its position again. Only
  // one miss in kRelearnEvery scans the items, so a key that keeps moving (removed and put back
  // between lookups) costs a share of a scan per lookup, not a whole one.
  void learn(PyObject* dict, PyObject* key);

 private:
  static constexpr std::uint32_t kRelearnEvery = 32;
  std::atomic<Py_ssize_t> pos_{0};
  std::atomic<std::uint32_t> misses_{0};
};

}  // namespace frame
