#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/plugins/analyzer/tasksift/keyword_automaton.hpp"
#include "orvane/plugins/analyzer/tasksift/keyword_scoring.hpp"

namespace tasksift {
namespace {

KeywordSet naive(const std::vector<std::string_view>& keywords, const std::string& text) {
  KeywordSet found;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (text.find(keywords[i]) != std::string::npos) found.set(i);
  }
  return found;
}

TEST(KeywordAutomaton, OverlappingAndNestedKeywords) {
  std::vector<std::string_view> kws = {"fft", "ifft", "rfft", "*", "**", "dot", "tensordot", "gb", "1e6"};
  KeywordAutomaton a(kws);
  std::string text = "x = irfft(tensordot(a, b)) ** 2  # RGB 1E6";
  // With true, upper-case text matches lower-case keywords: RGB gives gb and 1E6 gives 1e6.
  auto found = a.scan(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
  std::string lowered = text;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Full equality also catches false hits: irfft contains rfft and fft, but not ifft.
  EXPECT_EQ(found, naive(kws, lowered));
  EXPECT_TRUE(found.test(0) && found.test(2) && found.test(3) && found.test(4) && found.test(6));
}

TEST(KeywordAutomaton, WideUnitsBreakMatches) {
  KeywordAutomaton a({"sum", "for"});
  // Only the last word is a whole keyword; skipping the emoji would wrongly join f and or.
  std::u32string text = U"su\u00e9m f\U0001F600or sum";
  auto found = a.scan(text.data(), text.size(), false);
  EXPECT_TRUE(found.test(0));
  EXPECT_FALSE(found.test(1));
  std::u16string two = u"fo\u0130r";
  EXPECT_FALSE(a.scan(two.data(), two.size(), false).any());
}

TEST(KeywordAutomaton, RefusesKeywordsItCannotMatch) {
  using List = std::vector<std::string_view>;
  EXPECT_THROW(KeywordAutomaton(List{"sum", ""}), std::invalid_argument);
  EXPECT_THROW(KeywordAutomaton(List{"caf\xc3\xa9"}), std::invalid_argument);
  EXPECT_NO_THROW(KeywordAutomaton(List{"sum", "for"}));
}

TEST(KeywordAutomaton, RandomTextMatchesNaiveSearch) {
  build_keyword_scorer();
  const KeywordScorer& scorer = keyword_scorer();
  std::vector<std::string_view> all;
  for (const auto& l : indicator_lists()) all.insert(all.end(), l.keywords.begin(), l.keywords.end());
  std::mt19937 rng(3);
  const std::string alphabet = "forangemtpysidlu.@*+-/_19e024 xcbk";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 80); i < n; ++i) text += alphabet[rng() % alphabet.size()];
    auto found = scorer.automaton().scan(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false);
    auto counts = scorer.indicator_counts(found, KeywordSet{});
    for (std::size_t c = 0; c < indicator_lists().size(); ++c) {
      int expected = 0;
      // Adds at most one per keyword, however often it occurs, because the set keeps one bit for
      // each.
      for (std::string_view k : indicator_lists()[c].keywords) expected += text.find(k) != std::string::npos;
      ASSERT_EQ(counts[c], expected) << text;
    }
  }
}

}  // namespace
}  // namespace tasksift
