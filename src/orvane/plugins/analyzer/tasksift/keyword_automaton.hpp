// A multi-keyword substring finder (Aho-Corasick) over ASCII keywords, free of the interpreter.
// One pass over a text reports which keywords occur in it at least once. Text units above 127
// can never be part of an ASCII keyword, so they simply return the walk to the root; the text
// may therefore be fed in 1-, 2- or 4-byte units straight from a string's storage.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tasksift {

inline constexpr std::size_t kMaxKeywords = 256;
using KeywordSet = std::bitset<kMaxKeywords>;

class KeywordAutomaton {
 public:
  // Keyword i is reported as bit i. Keywords must be non-empty ASCII, at most kMaxKeywords of
  // them with at most kClasses - 1 distinct characters; too many keywords or characters, or a
  // non-ASCII one, throw std::invalid_argument.
  explicit KeywordAutomaton(const std::vector<std::string_view>& keywords);

  // Feeds units of a text; `lower_ascii` maps 'A'-'Z' to 'a'-'z' on the way (for text that is
  // known to lower-case exactly so, i.e. pure ASCII).
  template <class Unit>
  KeywordSet scan(const Unit* text, std::size_t length, bool lower_ascii) const noexcept {
    KeywordSet found;
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < length; ++i) {
      std::uint32_t unit = static_cast<std::uint32_t>(text[i]);
      if (unit >= 128) {
        state = 0;
        continue;
      }
      if (lower_ascii && unit - 'A' < 26u) unit += 32;
      state = next_[state * kClasses + char_class_[unit]];
      if (has_output_[state]) found |= output_[state];
    }
    return found;
  }

 private:
  static constexpr std::uint32_t kClasses = 64;  // distinct keyword characters + "other"
  std::array<std::uint8_t, 128> char_class_{};
  std::vector<std::uint32_t> next_;       // state * kClasses + class -> state (full DFA)
  std::vector<KeywordSet> output_;        // keywords ending at a state, via suffix links too
  std::vector<std::uint8_t> has_output_;  // output_[s].any(): most steps skip the bitset merge
};

}  // namespace tasksift
