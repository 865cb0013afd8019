/*
 * Turns the keywords found in a text into counts per category and per framework. All lists are
 * merged into one duplicate-free sequence whose positions are the automaton's bit numbers, and
 * each list becomes a mask over those bits. Counting is then an intersection and a population
 * count, so repeated occurrences of a keyword add nothing.
 */
#include "orvane/plugins/analyzer/tasksift/keyword_scoring.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tasksift {
namespace {

// Every keyword once, whichever lists it stands in.
std::vector<std::string_view> distinct_keywords() {
  std::vector<std::string_view> all;
  auto add = [&all](const KeywordList& list) {
    for (std::string_view k : list.keywords) {
      // First appearance fixes the bit number, so a word shared by several lists, such as
      // "matmul", has one bit that appears in several masks.
      if (std::find(all.begin(), all.end(), k) == all.end()) all.push_back(k);
    }
  };
  for (const KeywordList& l : indicator_lists()) add(l);
  for (const KeywordList& l : framework_lists()) add(l);
  return all;
}

KeywordSet mask_of(const KeywordList& list, const std::vector<std::string_view>& all) {
  KeywordSet mask;
  for (std::string_view k : list.keywords) {
    mask.set(static_cast<std::size_t>(std::find(all.begin(), all.end(), k) - all.begin()));
  }
  return mask;
}

}  // namespace

KeywordScorer::KeywordScorer() : automaton_(distinct_keywords()) {
  // This second call must return the same order as the one that built the automaton, or the masks
  // would select the wrong bits.
  std::vector<std::string_view> all = distinct_keywords();
  for (std::size_t i = 0; i < indicator_masks_.size(); ++i) {
    indicator_masks_[i] = mask_of(indicator_lists()[i], all);
  }
  for (std::size_t i = 0; i < framework_masks_.size(); ++i) {
    framework_masks_[i] = mask_of(framework_lists()[i], all);
  }
}

std::array<std::int32_t, 7> KeywordScorer::indicator_counts(
    const KeywordSet& code, const KeywordSet& function_name) const noexcept {
  std::array<std::int32_t, 7> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Taking the union first means a keyword present in both code and name counts once.
    KeywordSet present = kAlsoInFunctionName[i] ? (code | function_name) : code;
    counts[i] = static_cast<std::int32_t>((present & indicator_masks_[i]).count());
  }
  return counts;
}

std::array<std::int32_t, 3> KeywordScorer::framework_counts(const KeywordSet& code) const noexcept {
  std::array<std::int32_t, 3> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = static_cast<std::int32_t>((code & framework_masks_[i]).count());
  }
  return counts;
}

namespace {
const KeywordScorer* scorer = nullptr;  // built once, kept for the process
}  // namespace

void build_keyword_scorer() {
  // If construction throws, the pointer stays null and a later call tries again.
  if (scorer == nullptr) scorer = new KeywordScorer();
}

// Requires an earlier successful build_keyword_scorer(), since the pointer is dereferenced
// unchecked.
const KeywordScorer& keyword_scorer() { return *scorer; }

}  // namespace tasksift
