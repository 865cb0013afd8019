#include "module_frame/argument_binding.hpp"

namespace frame {

// Returns nullptr without an exception for kRequired, so init tests for that kind first and treats
// nullptr from here as a real failure.
PyObject* make_default(const Default& d) {
  switch (d.kind) {
    case Default::Kind::kNone:
      return Py_NewRef(Py_None);
    case Default::Kind::kInt:
      return PyLong_FromLongLong(d.integer);
    case Default::Kind::kFloat:
      return PyFloat_FromDouble(d.real);
    case Default::Kind::kBool:
      return PyBool_FromLong(d.integer != 0);
    case Default::Kind::kStr:
      return PyUnicode_InternFromString(d.text);
    case Default::Kind::kRequired:
      break;
  }
  return nullptr;
}

bool Binder::init(const char* name, std::span<const Param> params) {
  if (static_cast<Py_ssize_t>(params.size()) > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s(): too many parameters", name);
    return false;
  }
  // Everything is made before anything is stored: a failure (a retried import's MemoryError)
  // leaves what an earlier init stored whole, never a null name or default in its place.
  PyObject* names[kMaxParams] = {};
  PyObject* defaults[kMaxParams] = {};
  Py_ssize_t count = static_cast<Py_ssize_t>(params.size()), required = 0, fill_from = 0;
  auto drop = [&] {
    for (Py_ssize_t i = 0; i < count; ++i) {
      Py_XDECREF(names[i]);
      Py_XDECREF(defaults[i]);
    }
  };
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Param& p = params[static_cast<size_t>(i)];
    names[i] = PyUnicode_InternFromString(p.name);
    if (names[i] == nullptr) return drop(), false;
    if (p.fallback.kind == Default::Kind::kRequired) {
      ++required;
      // For (a, b=1, c) this ends with required 2 and fill_from 3: b has a default, but a call
      // with one or two positional arguments still lacks c.
      fill_from = i + 1;
    } else {
      defaults[i] = make_default(p.fallback);
      if (defaults[i] == nullptr) return drop(), false;
    }
  }
  // Runs over all kMaxParams slots, not just count, so a second init with fewer parameters also
  // releases the old surplus entries. The locals' references move into the members.
  for (Py_ssize_t i = 0; i < kMaxParams; ++i) {
    Py_XSETREF(names_[i], names[i]);
    Py_XSETREF(defaults_[i], defaults[i]);
  }
  // Only the pointer is kept, so the text must outlive the binder's use of it.
  name_ = name;
  count_ = count;
  required_ = required;
  fill_from_ = fill_from;
  return true;
}

[[gnu::cold]] void Binder::raise_count(const char* bound, Py_ssize_t expected,
                                       Py_ssize_t given) const {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               name_, bound, expected, expected == 1 ? "" : "s", given);
}

bool Binder::bind_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs,
                          PyObject** out) const {
  if (!PyUnicode_Check(key)) [[unlikely]] {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name_);
    return false;
  }
  Py_ssize_t found = -1;
  // Interned names make identity the common case; equality covers the rest (including keys
  // that are instances of a str subclass).
  for (Py_ssize_t i = 0; i < count_; ++i) {
    if (names_[i] == key) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    for (Py_ssize_t i = 0; i < count_; ++i) {
      // Two str: the comparison cannot fail.
      if (PyUnicode_Compare(names_[i], key) == 0) {
        found = i;
        break;
      }
    }
  }
  if (found < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_, key);
    return false;
  }
  if (found < nargs) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_,
                 key);
    return false;
  }
  out[found] = value;
  return true;
}

bool Binder::finish(Py_ssize_t nargs, PyObject** out) const {
  for (Py_ssize_t i = nargs; i < count_; ++i) {
    if (out[i] != nullptr) continue;
    if (defaults_[i] == nullptr) {
      // For (a, b, c=0) called with one positional value, i stops at 1 and the message reads
      // "takes at least 2 positional arguments (1 given)".
      raise_count(required_ == count_ ? "exactly" : "at least", required_, i);
      return false;
    }
    out[i] = defaults_[i];
  }
  return true;
}

// Zeroing the counts makes a second clear a no-op. Defaults handed out earlier as borrowed values
// may die here.
void Binder::clear() {
  for (Py_ssize_t i = 0; i < count_; ++i) {
    Py_CLEAR(names_[i]);
    Py_CLEAR(defaults_[i]);
  }
  count_ = required_ = fill_from_ = 0;
}

PyObject* Binder::text_signature(const char* receiver) const {
  PyObject* parts = PyList_New(0);
  if (parts == nullptr) return nullptr;
  bool ok = true;
  if (receiver != nullptr) {
    PyObject* r = PyUnicode_FromString(receiver);
    ok = r != nullptr && PyList_Append(parts, r) == 0;
    Py_XDECREF(r);
  }
  for (Py_ssize_t i = 0; ok && i < count_; ++i) {
    // A required parameter shows its bare name, a default its repr, as in "(a, b='x')".
    PyObject* item = defaults_[i] == nullptr ? Py_NewRef(names_[i])
                                             : PyUnicode_FromFormat("%U=%R", names_[i], defaults_[i]);
    ok = item != nullptr && PyList_Append(parts, item) == 0;
    Py_XDECREF(item);
  }
  PyObject* result = nullptr;
  if (ok) {
    PyObject* sep = PyUnicode_FromString(", ");
    PyObject* joined = sep ? PyUnicode_Join(sep, parts) : nullptr;
    if (joined != nullptr) result = PyUnicode_FromFormat("(%U)", joined);
    Py_XDECREF(joined);
    Py_XDECREF(sep);
  }
  Py_DECREF(parts);
  return result;
}

bool Binder::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** out) const {
  // Checked before the copy, since `out` needs only size() slots.
  if (nargs > count_) [[unlikely]] {
    raise_count(required_ == count_ ? "exactly" : "at most", count_, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  for (Py_ssize_t i = nargs; i < count_; ++i) out[i] = nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Vectorcall puts keyword values right after the positional ones, in kwnames order, hence
      // args[nargs + k].
      if (!bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out)) return false;
    }
  }
  return finish(nargs, out);
}

bool Binder::bind_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > count_) [[unlikely]] {
    raise_count(required_ == count_ ? "exactly" : "at most", count_, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  for (Py_ssize_t i = nargs; i < count_; ++i) out[i] = nullptr;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(key, value, nargs, out)) return false;
    }
  }
  return finish(nargs, out);
}

}  // namespace frame
