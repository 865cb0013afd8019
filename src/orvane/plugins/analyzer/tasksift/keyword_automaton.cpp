#include "orvane/plugins/analyzer/tasksift/keyword_automaton.hpp"

#include <deque>
#include <stdexcept>

namespace tasksift {

KeywordAutomaton::KeywordAutomaton(const std::vector<std::string_view>& keywords) {
  if (keywords.size() > kMaxKeywords) throw std::invalid_argument("too many keywords");
  // Class 0 is every character that occurs in no keyword.
  std::uint32_t classes = 1;
  for (std::string_view k : keywords) {
    // An empty keyword would end at the root and match every text.
    if (k.empty()) throw std::invalid_argument("keywords must be non-empty ASCII");
    for (char c : k) {
      auto u = static_cast<unsigned char>(c);
      if (u >= 128) throw std::invalid_argument("keywords must be non-empty ASCII");
      if (char_class_[u] == 0) {
        if (classes == kClasses) throw std::invalid_argument("too many distinct characters");
        char_class_[u] = static_cast<std::uint8_t>(classes++);
      }
    }
  }
  // Trie, with 0 meaning "no edge yet" (the root is never a child).
  next_.assign(kClasses, 0);
  output_.assign(1, KeywordSet{});
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    std::uint32_t state = 0;
    for (char c : keywords[i]) {
      std::uint32_t& edge = next_[state * kClasses + char_class_[static_cast<unsigned char>(c)]];
      if (edge == 0) {
        edge = static_cast<std::uint32_t>(output_.size());
        output_.emplace_back();
        next_.resize(next_.size() + kClasses, 0);
      }
      state = next_[state * kClasses + char_class_[static_cast<unsigned char>(c)]];
    }
    output_[state].set(i);
  }
  // Breadth-first: suffix links, inherited outputs, and missing edges filled to make a DFA.
  std::vector<std::uint32_t> link(output_.size(), 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < kClasses; ++c) {
    if (next_[c] != 0) queue.push_back(next_[c]);
  }
  while (!queue.empty()) {
    std::uint32_t state = queue.front();
    queue.pop_front();
    output_[state] |= output_[link[state]];
    for (std::uint32_t c = 0; c < kClasses; ++c) {
      std::uint32_t& edge = next_[state * kClasses + c];
      std::uint32_t via_link = next_[link[state] * kClasses + c];
      if (edge != 0) {
        link[edge] = via_link;
        queue.push_back(edge);
      } else {
        edge = via_link;
      }
    }
  }
  has_output_.resize(output_.size());
  for (std::size_t s = 0; s < output_.size(); ++s) has_output_[s] = output_[s].any();
}

}  // namespace tasksift
