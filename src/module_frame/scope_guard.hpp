// Runs a callable when the scope ends, unless dismissed: for clean-ups that are not a
// single reference (a native lock, a counter that must become even again, a raw buffer).
#pragma once

#include <utility>

namespace frame {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) noexcept : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  void dismiss() noexcept { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace frame
