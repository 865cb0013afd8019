// Which keywords of every list occur in a text, from one automaton over all of them.
#pragma once

#include <array>
#include <cstdint>

#include "orvane/plugins/analyzer/tasksift/keyword_automaton.hpp"
#include "orvane/plugins/analyzer/tasksift/keyword_tables.hpp"

namespace tasksift {

class KeywordScorer {
 public:
  KeywordScorer();

  const KeywordAutomaton& automaton() const noexcept { return automaton_; }

  // Distinct keywords of each indicator category present: in `code`, or for the categories
  // that allow it, in `function_name`.
  std::array<std::int32_t, 7> indicator_counts(const KeywordSet& code,
                                               const KeywordSet& function_name) const noexcept;
  std::array<std::int32_t, 3> framework_counts(const KeywordSet& code) const noexcept;

 private:
  KeywordAutomaton automaton_;
  std::array<KeywordSet, 7> indicator_masks_;
  std::array<KeywordSet, 3> framework_masks_;
};

// Builds the process-wide scorer once (module exec); std::bad_alloc when memory runs out.
void build_keyword_scorer();
// The scorer; valid only once build_keyword_scorer() has succeeded.
const KeywordScorer& keyword_scorer();

}  // namespace tasksift
