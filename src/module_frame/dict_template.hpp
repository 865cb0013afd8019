// A dict of fixed str keys in a fixed order (a snapshot's), built by copying a prepared dict.
//
// Inserting a dozen items one by one costs, per key, a lookup for an existing entry, a probe for
// a free slot and an entry write, and the table grows twice on the way: several times the rest
// of a snapshot's work. A copy of a prepared dict with the same keys (None as every value) is one
// block copy of its key table; each value is then written into its entry in place, before the
// new dict is visible to anyone. The entry table is the interpreter's own layout, so exec proves
// it before using it: the prepared dict and a copy must show the keys and values at the computed
// places, and values written there must read back through the dict API in order. Where anything
// differs (another interpreter version or build), the values are inserted one by one.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "module_frame/owned_ref.hpp"

namespace frame {

class DictTemplate {
 public:
  // `keys`: interned str, kept alive by the caller for the life of the process. False with an
  // exception set. A second call (a retried import) keeps what the first built.
  bool init(std::span<PyObject* const> keys);

  // dict[keys[index]] += delta, in place: for an exact dict whose entry `index` still holds that
  // key (a dict made with these keys in this order, its keys not since deleted) bound to an exact
  // int of one machine word, and whose changes no dict watcher follows. The new int replaces the
  // old one in the entry, as the dict's own store would, without the two lookups. 1: done; 0:
  // anything else, nothing changed (the caller goes through the dict API); -1: memory ran out.
  int add_to_item(PyObject* dict, std::size_t index, long delta) const;

  // A new dict of these keys, filled in key order: each value is moved in as it is made, so a
  // failure half way drops what was made along with the dict.
  class Fill {
   public:
    explicit Fill(const DictTemplate& shape);
    Fill(const Fill&) = delete;
    Fill& operator=(const Fill&) = delete;

    // False with an exception set when the dict could not be made.
    explicit operator bool() const noexcept { return static_cast<bool>(dict_); }
    // The next key's value, a new reference or nullptr (then false, the exception set by
    // whatever failed to make it).
    bool add(PyObject* stolen) {
      if (next_value_ != nullptr && stolen != nullptr) [[likely]] {
        *reinterpret_cast<PyObject**>(next_value_) = stolen;  // replaces None, which is immortal
        next_value_ += shape_.stride_;
        ++count_;
        // The collector's rule for dicts: tracked once a value may hold references.
        if (PyType_IS_GC(Py_TYPE(stolen))) [[unlikely]] track_for(stolen);
        return true;
      }
      return insert(stolen);
    }
    // The dict, once every key has its value (new reference).
    PyObject* finish() { return dict_.release(); }

   private:
    void track_for(PyObject* value);
    bool insert(PyObject* stolen);

    const DictTemplate& shape_;
    OwnedRef dict_;
    std::size_t count_ = 0;
    char* next_value_ = nullptr;  // in place: the next entry's value; nullptr: insert
  };

 private:
  int prove_layout(PyObject* proto, std::span<PyObject* const> keys);

  std::span<PyObject* const> keys_;
  PyObject* prototype_ = nullptr;  // owned: keys_[i] -> None
  // Where a copy of the prototype keeps its values, when exec proved it (direct_).
  bool direct_ = false;
  unsigned char kind_ = 0;
  unsigned char log2_index_bytes_ = 0;
  std::size_t first_value_ = 0;  // offset from the key table to entry 0's value
  std::size_t stride_ = 0;       // bytes per entry
  std::size_t entry_key_ = 0;    // offsets within an entry
  std::size_t entry_value_ = 0;
};

}  // namespace frame
