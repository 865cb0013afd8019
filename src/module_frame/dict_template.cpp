#include "module_frame/dict_template.hpp"

#include <cstdint>
#include <cstring>

namespace frame {
namespace {

#ifndef Py_GIL_DISABLED
// The head of CPython's key table (PyDictKeysObject, opaque in the headers) up to its index
// array, which the entries follow. Only read once exec proved it (prove_layout).
struct KeysHead {
  Py_ssize_t refcnt;
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;
  std::uint8_t kind;
  std::uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};
static_assert(sizeof(KeysHead) == 4 * sizeof(Py_ssize_t));

// Entry kinds: str-only keys store key and value; general keys store hash, key and value.
constexpr unsigned char kGeneralKeys = 0;
constexpr unsigned char kStrKeys = 1;

KeysHead* keys_of(PyObject* dict) {
  return reinterpret_cast<KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

char* entries_of(KeysHead* k) {
  return reinterpret_cast<char*>(k) + sizeof(KeysHead) + (std::size_t{1} << k->log2_index_bytes);
}

PyObject** slot(char* base, std::size_t offset) {
  return reinterpret_cast<PyObject**>(base + offset);
}
#endif

}  // namespace

bool DictTemplate::init(std::span<PyObject* const> keys) {
  if (prototype_ != nullptr) return true;
  OwnedRef proto = OwnedRef::steal(PyDict_New());
  if (!proto) return false;
  for (PyObject* key : keys) {
    if (PyDict_SetItem(proto.get(), key, Py_None) < 0) return false;
  }
  // Kept only once the proof has run to its end, so that a retried import proves it again.
  if (prove_layout(proto.get(), keys) < 0) return false;
  keys_ = keys;
  prototype_ = proto.release();
  return true;
}

// The proof: the prototype and a copy of it hold the keys and None at the places the layout
// gives, the copy has a key table of its own, and values written into the copy's entries are
// what the dict API then finds, in key order. -1 with an exception set when memory ran out; 0
// when any of it does not hold, which only means inserting; 1 when it holds (direct_ is set).
int DictTemplate::prove_layout(PyObject* proto, std::span<PyObject* const> keys) {
#ifndef Py_GIL_DISABLED
  auto* proto_dict = reinterpret_cast<PyDictObject*>(proto);
  KeysHead* pk = keys_of(proto);
  Py_ssize_t n = static_cast<Py_ssize_t>(keys.size());
  if (proto_dict->ma_values != nullptr || proto_dict->ma_used != n || pk->nentries != n ||
      (pk->kind != kGeneralKeys && pk->kind != kStrKeys)) {
    return 0;
  }
  std::size_t stride = pk->kind == kStrKeys ? 2 * sizeof(PyObject*) : 3 * sizeof(PyObject*);
  std::size_t key_at = pk->kind == kStrKeys ? 0 : sizeof(Py_hash_t);
  std::size_t value_at = key_at + sizeof(PyObject*);
  auto holds = [&](PyObject* dict) {
    KeysHead* k = keys_of(dict);
    char* e = entries_of(k);
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr || k->kind != pk->kind ||
        k->nentries != n || k->log2_index_bytes != pk->log2_index_bytes) {
      return false;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (*slot(e, i * stride + key_at) != keys[i] || *slot(e, i * stride + value_at) != Py_None) {
        return false;
      }
    }
    return true;
  };
  if (!holds(proto)) return 0;
  OwnedRef copy = OwnedRef::steal(PyDict_Copy(proto));
  if (!copy) return -1;
  if (!holds(copy.get()) || keys_of(copy.get()) == pk || keys_of(copy.get())->refcnt != 1) return 0;
  char* e = entries_of(keys_of(copy.get()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PyObject* marker = PyLong_FromSsize_t(static_cast<Py_ssize_t>(i) + 1000003);
    if (marker == nullptr) return -1;
    *slot(e, i * stride + value_at) = marker;  // replaces None, which is immortal
  }
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(copy.get(), &pos, &key, &value)) {
    PyObject* found = PyDict_GetItemWithError(copy.get(), key);
    if (i >= n || key != keys[i] || found != value || !PyLong_CheckExact(value) ||
        PyLong_AsSsize_t(value) != i + 1000003) {
      PyErr_Clear();
      return 0;
    }
    ++i;
  }
  if (i != n) return 0;
  kind_ = pk->kind;
  log2_index_bytes_ = pk->log2_index_bytes;
  first_value_ = sizeof(KeysHead) + (std::size_t{1} << pk->log2_index_bytes) + value_at;
  stride_ = stride;
  entry_key_ = key_at;
  entry_value_ = value_at;
  direct_ = true;
  return 1;
#else
  (void)proto;
  (void)keys;
  return 0;
#endif
}

int DictTemplate::add_to_item(PyObject* dict, std::size_t index, long delta) const {
#if !defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
  if (!direct_ || !PyDict_CheckExact(dict) || index >= keys_.size()) return 0;
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  // The low bits of the version tag name the watchers of the dict, which every change must
  // reach: a watched dict takes the API. The tag itself (deprecated, no longer a promise that
  // values are unchanged) is left as it is.
  constexpr std::uint64_t kWatcherBits = 0xFF;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (d->ma_values != nullptr || (d->ma_version_tag & kWatcherBits) != 0) return 0;
#pragma GCC diagnostic pop
  KeysHead* k = keys_of(dict);
  if (k->kind != kind_ || k->nentries <= static_cast<Py_ssize_t>(index)) return 0;
  char* entry = entries_of(k) + index * stride_;
  if (*slot(entry, entry_key_) != keys_[index]) return 0;  // deleted, or another key's entry
  PyObject* old = *slot(entry, entry_value_);
  if (old == nullptr || !PyLong_CheckExact(old) ||
      !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(old))) {
    return 0;
  }
  // A compact value has one digit, so the sum fits a long, whose conversion is the shortest.
  PyObject* sum = PyLong_FromLong(
      static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(old))) + delta);
  if (sum == nullptr) return -1;
  *slot(entry, entry_value_) = sum;  // an int: the dict's tracking by the collector stays right
  Py_DECREF(old);                    // an int: runs no Python code
  return 1;
#else
  (void)dict;
  (void)index;
  (void)delta;
  return 0;
#endif
}

DictTemplate::Fill::Fill(const DictTemplate& shape) : shape_(shape) {
#ifndef Py_GIL_DISABLED
  if (shape.direct_) [[likely]] {
    dict_ = OwnedRef::steal(PyDict_Copy(shape.prototype_));
    if (!dict_) return;
    KeysHead* k = keys_of(dict_.get());
    if (k->kind == shape.kind_ && k->log2_index_bytes == shape.log2_index_bytes_ &&
        k->nentries == static_cast<Py_ssize_t>(shape.keys_.size()) && k->refcnt == 1 &&
        reinterpret_cast<PyDictObject*>(dict_.get())->ma_values == nullptr) [[likely]] {
      next_value_ = reinterpret_cast<char*>(k) + shape.first_value_;
      return;
    }
  }
#endif
  dict_ = OwnedRef::steal(PyDict_New());
}

// The interpreter's rule for a value set into a dict: any object the collector may see can hold
// references, except a tuple that is not tracked itself. A static type is of a collected type
// yet never collected (its tp_is_gc says so), hence PyObject_IS_GC rather than the type flag.
void DictTemplate::Fill::track_for(PyObject* value) {
  if (PyObject_IS_GC(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value)) &&
      !PyObject_GC_IsTracked(dict_.get())) {
    PyObject_GC_Track(dict_.get());
  }
}

bool DictTemplate::Fill::insert(PyObject* stolen) {
  if (stolen == nullptr) return false;
  OwnedRef value = OwnedRef::steal(stolen);
  return PyDict_SetItem(dict_.get(), shape_.keys_[count_++], value.get()) == 0;
}

}  // namespace frame
