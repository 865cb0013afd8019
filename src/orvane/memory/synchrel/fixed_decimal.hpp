// A double as text with one decimal, exactly as Python's format(x, ".1f") writes it: the
// correctly rounded value (ties to even on the double's exact binary value), a minus sign
// whenever the sign bit is set ("-0.0"). Interpreter-free.
//
// The double m * 2^e times ten is an exact integer product when it fits 64 bits, so rounding is
// one shift and a comparison of the bits shifted out with one half: a few dozen instructions
// where a general shortest-or-precision conversion costs several hundred.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>

namespace synchrel {

// Writes the text into `out` (at least 32 bytes) and returns its end, or nullptr when the value
// is outside the exact range (at least 2^64 in magnitude, infinite or NaN): the caller then uses
// a general conversion.
inline char* fixed_one_decimal(double x, char* out) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int e;
  if (biased == 0) {
    e = -1074;  // subnormal or zero
  } else {
    m |= std::uint64_t{1} << 52;
    e = biased - 1075;
  }
  if (biased == 0x7ff || e > 11) return nullptr;  // m * 2^e would not fit 64 bits
  std::uint64_t whole, tenth;
  if (e >= 0) {
    whole = m << e;
    tenth = 0;
  } else {
    // m < 2^53, so m * 10 < 2^57: exact.
    const std::uint64_t scaled = m * 10;
    const int shift = -e;
    std::uint64_t q = 0;  // stays 0 from 2^-64 on: below one half
    if (shift < 64) {
      q = scaled >> shift;
      const std::uint64_t rest = scaled - (q << shift);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }
    whole = q / 10;
    tenth = q % 10;
  }
  char* p = out;
  if (bits >> 63) *p++ = '-';
  p = std::to_chars(p, out + 30, whole).ptr;
  *p++ = '.';
  *p++ = static_cast<char>('0' + tenth);
  return p;
}

}  // namespace synchrel
