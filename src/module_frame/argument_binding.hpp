// Argument binding shared by every callable of every module: positional arguments first, then
// keywords by name; every parameter may be given either way. The messages are part of the
// modules' interface and are produced here only.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

namespace frame {

// The default of one parameter, turned into a Python object once when the callable is built.
struct Default {
  enum class Kind : std::uint8_t { kRequired, kNone, kInt, kFloat, kBool, kStr };
  Kind kind = Kind::kRequired;
  long long integer = 0;
  double real = 0.0;
  const char* text = nullptr;

  static constexpr Default none() { return {Kind::kNone}; }
  static constexpr Default of(long long v) { return {Kind::kInt, v}; }
  static constexpr Default of(int v) { return {Kind::kInt, v}; }
  static constexpr Default of(double v) { return {Kind::kFloat, 0, v}; }
  static constexpr Default of(bool v) { return {Kind::kBool, v ? 1 : 0}; }
  static constexpr Default of(const char* v) { return {Kind::kStr, 0, 0.0, v}; }
};

struct Param {
  const char* name;
  Default fallback = {};
  const char* annotation = nullptr;  // exposed in __annotations__ when set
};

inline constexpr Py_ssize_t kMaxParams = 20;

// out[0..count) = args[0..nargs) followed by rest[nargs..count), for 0 <= nargs <= count. A call
// has a handful of values: written as one loop whose source changes where the arguments end, the
// copy stays a few moves, where two plain copy loops become two calls of memcpy.
inline void copy_arguments_then(PyObject** out, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* const* rest, Py_ssize_t count) {
  PyObject* const* from = args;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i == nargs) from = rest;
    out[i] = from[i];
  }
}

// Runtime form of a parameter list: interned names and default objects, built once at module
// exec and kept until clear(). Values handed out by bind() are borrowed.
class Binder {
 public:
  // `name` is the bare name used in messages ("increment", "__cinit__", "__init__").
  bool init(const char* name, std::span<const Param> params);

  // Releases the names and defaults (when the callable that owns the binder goes away).
  void clear();

  Py_ssize_t size() const { return count_; }
  // Every parameter has a default: a call without arguments takes defaults() as its values.
  bool all_defaulted() const { return fill_from_ == 0; }
  PyObject* const* defaults() const { return defaults_; }
  // `nargs` positional arguments cover every required parameter and leave some with defaults.
  bool fills_defaults(Py_ssize_t nargs) const { return nargs >= fill_from_ && nargs < count_; }
  const char* name() const { return name_; }
  // The parameter list as text, "(delta=1)", for __text_signature__ (new reference).
  PyObject* text_signature(const char* receiver) const;

  // Vectorcall form. On success out[0..size()) holds borrowed values.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            PyObject** out) const;
  // Vectorcall form for the usual keyword call: every keyword is the interned name of a
  // parameter not given by position, and every parameter left out has a default. Returns false,
  // with nothing raised, for any other call; bind() then applies the full rules and messages.
  bool bind_usual(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** out) const {
    if (nargs > count_) return false;
    // Defaults first, keywords over them; a required parameter (default nullptr) that no
    // keyword named is left null.
    copy_arguments_then(out, args, nargs, defaults_, count_);
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t i = nargs;
      while (i < count_ && names_[i] != key) ++i;
      if (i == count_) return false;
      out[i] = args[nargs + k];
    }
    for (Py_ssize_t i = nargs; i < fill_from_; ++i) {
      if (out[i] == nullptr) return false;
    }
    return true;
  }
  // Tuple-and-dictionary form (constructors).
  bool bind_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const;

 private:
  bool bind_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs,
                    PyObject** out) const;
  bool finish(Py_ssize_t nargs, PyObject** out) const;
  void raise_count(const char* bound, Py_ssize_t expected, Py_ssize_t given) const;

  const char* name_ = "";
  Py_ssize_t count_ = 0;
  Py_ssize_t required_ = 0;
  Py_ssize_t fill_from_ = 0;  // one past the last required parameter: every later one has a default
  PyObject* names_[kMaxParams] = {};     // owned, interned: keywords match by identity first
  PyObject* defaults_[kMaxParams] = {};  // owned; nullptr for a required parameter
};

// Builds the Python object for a default (new reference).
PyObject* make_default(const Default& d);

}  // namespace frame
