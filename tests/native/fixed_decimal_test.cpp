// fixed_one_decimal against the C library's "%.1f", which rounds the exact binary value to
// nearest with ties to even, as Python's format(x, ".1f") does.
#include "orvane/memory/synchrel/fixed_decimal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace {

std::string ours(double x) {
  char out[40];
  char* end = synchrel::fixed_one_decimal(x, out);
  return end == nullptr ? std::string("<none>") : std::string(out, end);
}

std::string printf_text(double x) {
  char out[400];
  std::snprintf(out, sizeof out, "%.1f", x);
  return out;
}

TEST(FixedOneDecimal, EdgeValues) {
  const double cases[] = {0.0,    -0.0,   0.05,   0.15,   0.25,    0.35,   6.25,   18.75,
                          -6.25,  -0.04,  0.95,   9.95,   99.95,   1e-300, 5e-324, -5e-324,
                          1.0,    123.0,  0x1p52, 0x1p63, 0x1.fffffffffffffp63, -0x1p63,
                          2.0 / 3.0 * 100.0, 0.049999999999999996, 0.45};
  for (double x : cases) EXPECT_EQ(ours(x), printf_text(x)) << x;
}

TEST(FixedOneDecimal, OutsideTheExactRangeIsLeftToTheCaller) {
  for (double x : {0x1p64, -0x1p64, 1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(ours(x), "<none>") << x;
  }
}

TEST(FixedOneDecimal, RandomRatiosAndBitPatterns) {
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<std::int64_t> count(1, std::int64_t{1} << 53);
  for (int i = 0; i < 200000; ++i) {
    double total = static_cast<double>((count(rng) >> (rng() % 53)) | 1);
    double part = static_cast<double>(count(rng) >> (rng() % 53)) * ((rng() & 1) ? 1 : -1);
    double ratio = part / total * 100.0;
    ASSERT_EQ(ours(ratio), printf_text(ratio)) << ratio;
    // Any double below 2^64 in magnitude, from the bits up.
    double any = std::bit_cast<double>((rng() & ~(std::uint64_t{0x7ff} << 52)) |
                                       (std::uint64_t{rng() % (1023 + 64)} << 52));
    ASSERT_EQ(ours(any), printf_text(any)) << any;
  }
}

// Near-ties (k.k5 is inexact in binary) and exact ties (k.25, k.75), which round to even.
TEST(FixedOneDecimal, ExactTiesRoundToEven) {
  for (int k = 0; k < 4000; ++k) {
    double x = (k * 10 + 5) / 100.0;  // inexact near-ties
    ASSERT_EQ(ours(x), printf_text(x)) << x;
    double quarter = k + 0.25, three_quarters = k + 0.75;
    ASSERT_EQ(ours(quarter), printf_text(quarter)) << quarter;
    ASSERT_EQ(ours(three_quarters), printf_text(three_quarters)) << three_quarters;
  }
}

}  // namespace
