#pragma once
// Snippets: the window of a unit's text around the words that best match the question,
// with the matching words marked in code points.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexgraph::graph::search {

// A word of a text, as byte offsets [Begin, End).
struct WordSpan {
  std::size_t Begin = 0;
  std::size_t End = 0;
};

// Words: runs of letters, digits and marks (any script), joined across one inner - . ' ’
// / or _ (GPL-3.0, don't, debian/control).
std::vector<WordSpan> SplitWords(std::string_view text);

struct Snippet {
  std::string Text;
  std::vector<std::pair<std::size_t, std::size_t>> Highlights;  // [start, end) in code points
};

// terms[i] lists the question terms the i-th word stands for (empty: none); weights gives
// each term's weight. The window holds the most weight of distinct terms within maxBytes,
// the earliest such; it never cuts a UTF-8 character and starts and ends at word edges
// where it can.
Snippet MakeSnippet(std::string_view text, const std::vector<WordSpan>& words,
                    const std::vector<std::vector<int>>& terms, const std::vector<double>& weights,
                    std::size_t maxBytes);

}  // namespace lexgraph::graph::search
