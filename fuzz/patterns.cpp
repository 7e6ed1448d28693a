// Pattern extraction over unit text. The first line of the input is the document title,
// the rest the unit text, lower-cased as ingestion does before matching.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "internal/graph/ingestion/patterns.hpp"
#include "internal/platform/text/text.hpp"

namespace ing = lexgraph::graph::ingestion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lexgraph::fuzz::Require;
  const std::string_view input = lexgraph::fuzz::Bytes(data, size);
  // This is the first newline's position, or the size when there is none. "Code\nabc" gives title
  // "Code" and text "abc". Input with no newline becomes the title, with empty text.
  const auto eol = std::min(input.find('\n'), input.size());
  const std::string_view title = input.substr(0, eol);
  // Clamping keeps the start at most the size, so the text is empty rather than out of range. Only
  // the text is lower-cased, and the title is passed as given.
  const std::string lower = lexgraph::text::ToLower(input.substr(std::min(eol + 1, input.size())));

  // It starts at zero, so any first pattern number of 1 or more passes.
  std::size_t previous = 0;
  for (const auto& m : ing::matchPatterns(lower, title)) {
    Require(m.pattern >= 1 && m.pattern <= ing::patternCount, "pattern number out of range");
    Require(m.pattern >= previous, "matches not grouped in table order");
    previous = m.pattern;
    // The relation must equal the relation of at least one table entry.
    const bool known = std::any_of(ing::patternTable.begin(), ing::patternTable.end(),
                                   [&](const ing::PatternList& list) { return list.relation == m.relation; });
    Require(known, "relation not in the pattern table");
    // Both subject and object must be non-empty and must have no surrounding whitespace.
    for (const std::string* part : {&m.subject, &m.object}) {
      Require(!part->empty(), "empty subject or object");
      Require(lexgraph::text::TrimSpace(*part) == *part, "subject or object not trimmed");
    }
  }
  return 0;
}
