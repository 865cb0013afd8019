/*
 * Pins the numeric edges of memory limits and chunk counts, running variance and classification
 * scores: saturation, truncation, zero divisors and NaN. The tests share no state. NaN is not
 * treated alike: the integer limit turns it into 0, while the statistics and clamp pass it on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane/gpu/vramwise/memory_planning.hpp"
#include "orvane/monitoring/tallyhub/counter_stats.hpp"
#include "orvane/plugins/analyzer/tasksift/classification.hpp"

namespace {

TEST(MemoryPlanning, SafeLimitEdges) {
  using namespace vramwise;
  EXPECT_EQ(safe_limit(1000, 0.2), 800u);
  EXPECT_EQ(safe_limit(1000, 1.5), 10u);
  EXPECT_EQ(safe_limit(1, 0.99), 0u);
  // 2^53 + 1 has no double of its own and rounds to the even neighbour, 2^53.
  EXPECT_EQ(safe_limit(9007199254740993ull, 0.0), 9007199254740992ull);
  EXPECT_EQ(safe_limit(kUint64Max, 0.0), kUint64Max);  // saturates instead of overflowing
  EXPECT_EQ(safe_limit(1000, std::nan("")), 0u);
  EXPECT_EQ(truncate_to_uint64(-1.0), 0u);
  EXPECT_EQ(truncate_to_uint64(std::numeric_limits<double>::infinity()), kUint64Max);
}

TEST(MemoryPlanning, ChunksAndEstimates) {
  using namespace vramwise;
  // 1048576 * 4 * 1.1 is 4613734.4, and the fraction is dropped.
  EXPECT_EQ(scale_estimate(1024 * 1024, 4, 1.1), 4613734u);
  EXPECT_EQ(scale_estimate(kEstimateCeiling, 2, 1.0), kEstimateCeiling);
  EXPECT_EQ(scale_estimate(5, 0, std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(ceil_ratio(kUint64Max, 1), kUint64Max);
  // 2500 / 1000 needs 3 chunks, but the third argument raises that to 5.
  EXPECT_EQ(optimal_chunks(2500, 1000, 5, 2), 5);
  EXPECT_EQ(optimal_chunks(100, 0, 2, 50), 50);
  EXPECT_EQ(rows_per_chunk(0, false, 100), kUint64Max);
  EXPECT_EQ(rows_per_chunk(5, true, 100), 1u);
  EXPECT_EQ(rows_per_chunk(32, false, 100), 3u);
  EXPECT_DOUBLE_EQ(recommend_headroom(0.8, 0.5), 0.65);
}

TEST(CounterStats, VarianceNeverNegative) {
  tallyhub::CounterStats s;
  tallyhub::reset(s);
  for (int i = 0; i < 3; ++i) tallyhub::update(s, 0.1);
  auto d = tallyhub::derive(s);
  EXPECT_EQ(d.variance, 0.0);
  EXPECT_EQ(d.std, 0.0);
  // Keeping variance from going negative must not hide a NaN sample.
  tallyhub::update(s, std::nan(""));
  EXPECT_TRUE(std::isnan(tallyhub::derive(s).std));
}

TEST(Classification, ClampsAndPatterns) {
  using namespace tasksift;
  EXPECT_DOUBLE_EQ(gpu_speedup(0.9, 1.0, true), 22.5);
  EXPECT_EQ(parallelization_potential(0.5, 3.0, 1.0, 0.5), 1.0);
  EXPECT_EQ(adaptive_threshold(0.5, 0.5, 0.05, 0.9, 0.1), 0.9);
  EXPECT_TRUE(std::isnan(clamp(std::nan(""), 0.0, 1.0)));
}

}  // namespace
