// Runs a callable when the scope ends, unless dismissed: for clean-ups that are not a
// single reference (a native lock, a counter that must become even again, a raw buffer).
#pragma once

#include <utility>

#include "module_frame/interpreter_lock.hpp"

namespace frame {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  // Skipped during forced unwinding at interpreter exit (interpreter_lock.hpp).
  ~ScopeGuard() noexcept(false) {
    if (active_ && may_touch_objects()) f_();
  }
  void dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace frame
