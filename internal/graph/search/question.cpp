/*
 * Reports true when any ASCII-letter word of the question is "which", or its first word is "list",
 * ignoring ASCII case.
 */
#include "internal/graph/search/question.hpp"

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::graph::search {

bool AsksForMany(std::string_view question) {
  std::size_t i = 0;
  bool first = true;
  while (i < question.size()) {
    while (i < question.size() && !text::IsAsciiLetter(question[i])) ++i;
    std::size_t start = i;
    while (i < question.size() && text::IsAsciiLetter(question[i])) ++i;
    std::string_view word = question.substr(start, i - start);
    // Empty only once no letter remains, so trailing digits or punctuation end the loop.
    if (word.empty()) break;
    if (text::EqualFoldAscii(word, "which") || (first && text::EqualFoldAscii(word, "list"))) return true;
    first = false;
  }
  return false;
}

}  // namespace lexgraph::graph::search
