// A dict of fixed str keys in a fixed order (a snapshot's), built by copying a prepared dict.
//
// Inserting a dozen items one by one into a new dict costs, per key, a probe for a free slot and
// an entry write, and the table grows twice on the way. A copy of a prepared dict with the same
// keys (None as every value) is one block copy of its table at its final size; each value then
// replaces None under an interned key, which the lookup matches by identity.
// Only the dict API is used: the table's layout stays the interpreter's business.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "module_frame/owned_ref.hpp"
#include "module_frame/constants.hpp"

namespace synchrel {

using frame::OwnedRef;

class DictTemplate {
 public:
  // `keys`: interned str, kept alive by the caller for the life of the process. False with an
  // exception set. A second call (a retried import) keeps what the first built.
  bool init(std::span<PyObject* const> keys);

  // Gives key `index` the value `constant` (kept for the life of the process) in every dict;
  // a Fill then passes over it with keep(). False with an exception set.
  bool fix(std::size_t index, PyObject* constant);

  // A new dict of these keys, filled in key order: each value is moved in as it is made, so a
  // failure half way drops what was made along with the dict.
  class Fill {
   public:
    explicit Fill(const DictTemplate& shape)
        : shape_(shape), dict_(OwnedRef::steal(PyDict_Copy(shape.prototype_))) {}
    Fill(const Fill&) = delete;
    Fill& operator=(const Fill&) = delete;

    // False with an exception set when the dict could not be made.
    explicit operator bool() const noexcept { return static_cast<bool>(dict_); }
    // The next key's value, a new reference or nullptr (then false, the exception set by
    // whatever failed to make it). A value beyond the last key raises SystemError.
    bool add(PyObject* stolen);
    // The next key keeps the value fix() gave it.
    bool keep();
    // The dict, once every key has its value (new reference); SystemError when some key has none.
    PyObject* finish();

   private:
    const DictTemplate& shape_;
    OwnedRef dict_;
    std::size_t count_ = 0;
  };

 private:
  std::span<PyObject* const> keys_;
  PyObject* prototype_ = nullptr;  // owned: keys_[i] -> None, or the constant fix() gave it
};

}  // namespace synchrel
