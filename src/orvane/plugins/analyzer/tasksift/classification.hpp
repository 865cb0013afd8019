// Workload classification arithmetic, free of the interpreter. Every expression is evaluated in
// the order written, in double precision, each product rounded before it is added (one statement
// per product, and no contraction: CMakeLists.txt); clamps test the lower bound first (NaN passes).
#pragma once

#include <cstdint>

#include "module_frame/clamp.hpp"

namespace tasksift {

using frame::clamp;

// The first bound met decides, so the order must stay descending: 7 gives 1.1, while 5 or a
// negative value gives 0.8.
inline double capability_multiplier(std::int32_t major) noexcept {
  if (major >= 8) return 1.2;
  if (major >= 7) return 1.1;
  if (major >= 6) return 1.0;
  return 0.8;
}

inline double gpu_suitability(double op_score, double data_score, double cpu_intensity,
                              double multiplier) noexcept {
  double cpu_term = clamp(cpu_intensity * 0.3, 0.0, 0.3);
  double op_term = op_score * 0.6;
  double data_term = data_score * 0.4;
  double sum = (op_term + data_term) + cpu_term;
  return clamp(sum * multiplier, 0.0, 1.0);
}

inline double gpu_speedup(double op_score, double data_score, bool gpu_available) noexcept {
  if (!gpu_available || op_score == 0.0) return 1.0;
  double base = op_score > 0.8 ? 15.0 : op_score > 0.6 ? 8.0 : op_score > 0.3 ? 4.0 : 2.0;
  double data_term = data_score * 0.5;
  return (data_term + 1.0) * base;
}

inline double parallelization_potential(double base, double embarrassing, double sequential,
                                        double loop_chunking) noexcept {
  double embarrassing_term = clamp(embarrassing * 0.3, 0.0, 0.7);
  double sequential_term = clamp(sequential * 0.2, 0.0, 0.5);
  double chunking_term = loop_chunking * 0.4;
  return clamp(((base + embarrassing_term) - sequential_term) + chunking_term, 0.0, 1.0);
}

struct WorkloadScores {
  double cpu_intensity, memory_intensity, parallelization_potential, gpu_suitability;
  double gpu_operation_score, numpy_score, pandas_score, sklearn_score;
  std::int32_t sequential_count, embarrassing_count;
  double cpu_threshold, memory_threshold, gpu_threshold;
  double numpy_threshold, pandas_threshold, sklearn_threshold;
  bool gpu_available;
};

// The first match wins, so the order of the tests is the priority: a strong sklearn score hides a
// strong pandas or GPU score. Comparisons are strict, so a score equal to its threshold does not
// match.
inline int workload_pattern(const WorkloadScores& s) noexcept {
  if (s.sklearn_score > s.sklearn_threshold) return 12;
  if (s.pandas_score > s.pandas_threshold) return 10;
  if (s.numpy_score > s.numpy_threshold) return 8;
  if (s.gpu_available && s.gpu_suitability > s.gpu_threshold) {
    if (s.gpu_operation_score > 0.7 && s.cpu_intensity > 0.6) return 6;
    if (s.memory_intensity > 0.5) return 7;
    return 5;
  }
  if (s.embarrassing_count > 0 || s.parallelization_potential > 0.6) return 3;
  if (s.cpu_intensity > s.cpu_threshold) return 1;
  if (s.memory_intensity > s.memory_threshold) return 2;
  if (s.sequential_count > 2) return 4;
  return 0;
}

inline double adaptive_threshold(double current, double success_rate, double learning_rate,
                                 double min_threshold, double max_threshold) noexcept {
  // Rates from 0.4 to 0.8 inclusive keep the current value, but the clamp still pulls it inside
  // the bounds.
  double updated = current;
  if (success_rate > 0.8) {
    updated = current + learning_rate;
  } else if (success_rate < 0.4) {
    updated = current - learning_rate;
  }
  return clamp(updated, min_threshold, max_threshold);
}

}  // namespace tasksift
