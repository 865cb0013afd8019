// One numbered counter's running sums, free of the interpreter. Mean and variance are derived
// from the sums when read.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tallyhub {

struct CounterStats {
  std::uint64_t count;
  double sum;
  double sum_sq;
  double min_val;
  double max_val;
};

inline void reset(CounterStats& s) noexcept {
  s.count = 0;
  s.sum = 0.0;
  s.sum_sq = 0.0;
  s.min_val = std::numeric_limits<double>::infinity();
  s.max_val = -std::numeric_limits<double>::infinity();
}

inline void update(CounterStats& s, double value) noexcept {
  s.count += 1;
  s.sum += value;
  // The square is rounded before it is added (no fused multiply-add; CMakeLists.txt).
  double square = value * value;
  s.sum_sq += square;
  if (value < s.min_val) s.min_val = value;
  if (value > s.max_val) s.max_val = value;
}

struct Derived {
  double mean;
  double variance;
  double std;
};

// Population statistics of a record with count > 0; the variance is never negative (design
// note 3).
inline Derived derive(const CounterStats& s) noexcept {
  double n = static_cast<double>(s.count);
  double mean = s.sum / n;
  // Each quotient and product rounded on its own, then the difference: sum_sq / n - mean * mean.
  double mean_of_squares = s.sum_sq / n;
  double square_of_mean = mean * mean;
  double variance = mean_of_squares - square_of_mean;
  if (variance < 0.0) variance = 0.0;
  return {mean, variance, std::sqrt(variance)};
}

}  // namespace tallyhub
