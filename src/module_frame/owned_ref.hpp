// Reference ownership as types.
//
// Rules of use:
//  - OwnedRef holds one strong reference and releases it when it goes out of scope.
//    OwnedRef::steal(p) adopts a new reference (the result of an API call that returns one);
//    OwnedRef::take(p) adds a reference to a borrowed pointer.
//  - A raw PyObject* parameter or local is borrowed unless its comment says otherwise.
//  - release() hands the reference back to the caller (for returning a result to the interpreter).
//  - A thread unwound by pthread_exit at interpreter exit leaks what it held (forced_unwinding.hpp).
#pragma once

#include <Python.h>

#include <utility>

#include "module_frame/forced_unwinding.hpp"

namespace frame {

class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  static OwnedRef steal(PyObject* p) noexcept { return OwnedRef(p); }
  static OwnedRef take(PyObject* p) noexcept {
    Py_XINCREF(p);
    return OwnedRef(p);
  }

  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  OwnedRef& operator=(OwnedRef&& other) {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  // Releasing may run a finaliser and with it any Python code; see forced_unwinding.hpp for why
  // this may throw and is skipped without the interpreter lock.
  ~OwnedRef() noexcept(false) {
    if (p_ != nullptr && may_touch_objects()) [[likely]] Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(PyObject* stolen = nullptr) {
    PyObject* old = std::exchange(p_, stolen);
    Py_XDECREF(old);
  }

 private:
  explicit OwnedRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace frame
