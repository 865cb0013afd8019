// The clamp rule shared by the modules' arithmetic; free of the interpreter.
#pragma once

namespace frame {

// lo if v < lo, else hi if v > hi, else v: the lower bound is tested first and NaN passes
// unchanged.
inline double clamp(double v, double lo, double hi) noexcept {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace frame
