// GPU memory planning arithmetic, free of the interpreter: byte estimates, the safe limit,
// chunk counts, pressure, headroom and the suitability fit. Every conversion from double to
// an integer is range-checked first, so no input reaches undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "module_frame/clamp.hpp"

namespace vramwise {

inline constexpr std::uint64_t kEstimateCeiling = 9223372036854775807ULL;  // 2^63 - 1
inline constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();
inline constexpr double kTwoTo64 = 18446744073709551616.0;

// A non-negative double truncated toward zero; NaN gives 0 and 2^64 or more saturates.
inline std::uint64_t truncate_to_uint64(double v) noexcept {
  if (!(v > 0.0)) return 0;  // NaN, zero and negatives
  if (v >= kTwoTo64) return kUint64Max;
  return static_cast<std::uint64_t>(v);
}

using frame::clamp;

// (1.0 - clamped headroom) x available bytes, truncated; a NaN headroom gives 0 (design note 4).
inline std::uint64_t safe_limit(std::uint64_t available_bytes, double headroom_ratio) noexcept {
  double h = clamp(headroom_ratio, 0.0, 0.99);
  return truncate_to_uint64((1.0 - h) * static_cast<double>(available_bytes));
}

// The final steps of the estimate, once the element count `total` (<= 2^63 - 1) is known.
inline std::uint64_t scale_estimate(std::uint64_t total, std::int32_t element_size,
                                    double overhead_factor) noexcept {
  if (element_size > 0 &&
      total > kEstimateCeiling / static_cast<std::uint64_t>(element_size)) {
    return kEstimateCeiling;
  }
  std::uint64_t bytes = total * static_cast<std::uint64_t>(element_size);
  if (overhead_factor > 1.0) bytes = truncate_to_uint64(static_cast<double>(bytes) * overhead_factor);
  return bytes;
}

// ceil(numerator / denominator) in double precision, saturating (denominator > 0).
inline std::uint64_t ceil_ratio(std::uint64_t numerator, std::uint64_t denominator) noexcept {
  return truncate_to_uint64(std::ceil(static_cast<double>(numerator) / static_cast<double>(denominator)));
}

inline std::int64_t optimal_chunks(std::uint64_t total_bytes, std::uint64_t safe,
                                   std::int32_t min_chunks, std::int32_t max_chunks) noexcept {
  if (safe == 0) return max_chunks;
  double ratio = std::ceil(static_cast<double>(total_bytes) / static_cast<double>(safe));
  if (ratio < min_chunks) return min_chunks;
  if (ratio > max_chunks) return max_chunks;
  return static_cast<std::int64_t>(ratio);
}

inline double memory_pressure(std::uint64_t used_bytes, std::uint64_t total_bytes) noexcept {
  if (total_bytes == 0) return 1.0;
  double p = static_cast<double>(used_bytes) / static_cast<double>(total_bytes);
  if (p < 0.0) return 0.0;
  if (p > 1.0) return 1.0;
  return p;
}

inline double recommend_headroom(double p, double base) noexcept {
  double h;
  if (p > 0.8) {
    h = 0.8;
  } else if (p > 0.6) {
    double excess = (p - 0.5) * 0.5;  // rounded before base is added
    h = excess + base;
  } else if (p > 0.3) {
    h = base;
  } else {
    h = base - 0.1 > 0.3 ? base - 0.1 : 0.3;
  }
  if (h < 0.3) return 0.3;
  if (h > 0.8) return 0.8;
  return h;
}

inline double suitability_fit(std::uint64_t data_size, std::uint64_t safe) noexcept {
  if (safe == 0) return 0.0;
  if (data_size <= safe) {
    double r = static_cast<double>(data_size) / (static_cast<double>(safe) * 0.8);
    return r < 1.0 ? r : 1.0;
  }
  return static_cast<double>(safe) / static_cast<double>(data_size);
}

// Rows per chunk for a row of `row_bytes` (`row_overflow`: the true row size exceeds 2^64 - 1).
// A row larger than the budget still forms a chunk of its own; a row of 0 bytes puts every row
// in one chunk.
inline std::uint64_t rows_per_chunk(std::uint64_t row_bytes, bool row_overflow,
                                    std::uint64_t max_chunk_bytes) noexcept {
  if (row_overflow || row_bytes > max_chunk_bytes) return 1;
  if (row_bytes == 0) return kUint64Max;
  return max_chunk_bytes / row_bytes;
}

}  // namespace vramwise
