/*
 * Splits text into words and cuts a snippet around the best-matching words. SplitWords scans UTF-8
 * code points, keeping letters, marks and digits of any script, plus joiners between them, and
 * returns byte spans. MakeSnippet takes those spans with each word's term indices and the term
 * weights. It picks the run of matched words within maxBytes that holds the most distinct-term
 * weight, widens it with context and snaps it to character and word edges. It then trims spaces
 * and reports highlights in code points of the snippet. Both functions index the same text by
 * byte, so the spans must come from SplitWords on that text.
 */
#include "internal/graph/search/snippet.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "internal/platform/text/text.hpp"
#include "internal/platform/text/utf8.hpp"

namespace lexgraph::graph::search {
namespace {

// Plain ASCII is decided directly: only letters and digits count, so underscore and punctuation go
// on to the joiner test. Other code points count when utf8proc puts them in a letter, mark or
// number category. An invalid byte never counts.
bool isWordChar(const text::Utf8Char& c) {
  if (!c.valid) return false;
  if (c.cp < 0x80) {
    const auto b = static_cast<char>(c.cp);
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c.cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isJoiner(const text::Utf8Char& c) {
  // U+2019, the curly apostrophe, is treated like the straight one.
  return c.valid && (c.cp == '-' || c.cp == '.' || c.cp == '\'' || c.cp == '/' || c.cp == '_' || c.cp == U'\u2019');
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += text::DecodeUtf8(s, i).len) ++n;
  return n;
}

}  // namespace

std::vector<WordSpan> SplitWords(std::string_view text) {
  std::vector<WordSpan> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = text::DecodeUtf8(text, i);
    if (!isWordChar(c)) {
      i += c.len;
      continue;
    }
    // End moves only past word characters, so a joiner that is followed by no word character is
    // left outside the span.
    WordSpan w{i, i + c.len};
    i += c.len;
    while (i < text.size()) {
      c = text::DecodeUtf8(text, i);
      if (isWordChar(c)) {
        i += c.len;
        w.End = i;
        continue;
      }
      // A joiner counts only between two word characters.
      if (isJoiner(c) && i + c.len < text.size() && isWordChar(text::DecodeUtf8(text, i + c.len))) {
        i += c.len;
        continue;
      }
      break;
    }
    out.push_back(w);
  }
  return out;
}

Snippet MakeSnippet(std::string_view text, const std::vector<WordSpan>& words,
                    const std::vector<std::vector<int>>& terms, const std::vector<double>& weights,
                    std::size_t maxBytes) {
  std::vector<std::size_t> matched;
  // Words past the end of terms count as unmatched. matched keeps text order, which the highlight
  // loop below relies on.
  for (std::size_t i = 0; i < words.size() && i < terms.size(); ++i) {
    if (!terms[i].empty()) matched.push_back(i);
  }
  const auto weightOf = [&](int t) {
    return t >= 0 && static_cast<std::size_t>(t) < weights.size() ? weights[static_cast<std::size_t>(t)] : 0.0;
  };

  // The run of matched words within maxBytes holding the most weight of distinct terms;
  // each term counts once, a repeat adds only a trifle so that a denser window wins a tie.
  std::size_t bestFirst = 0;
  std::size_t bestLast = 0;
  double bestValue = -1;
  for (std::size_t a = 0; a < matched.size(); ++a) {
    std::vector<int> seen;
    double value = 0;
    for (std::size_t b = a; b < matched.size(); ++b) {
      // A run is measured from its first word's Begin to its last word's End in bytes. Once a run
      // outgrows maxBytes, longer runs from the same start would too, so the loop stops.
      if (words[matched[b]].End - words[matched[a]].Begin > maxBytes) break;
      for (int t : terms[matched[b]]) {
        if (std::find(seen.begin(), seen.end(), t) == seen.end()) {
          seen.push_back(t);
          value += weightOf(t);
        } else {
          value += 1e-6;
        }
      }
      // Strict comparison keeps the earliest run when values tie.
      if (value > bestValue) {
        bestValue = value;
        bestFirst = a;
        bestLast = b;
      }
    }
  }

  std::size_t begin = 0;
  // When nothing matched (bestValue still -1), the snippet is the first maxBytes bytes.
  std::size_t end = std::min(text.size(), maxBytes);
  if (bestValue >= 0) {
    const std::size_t spanBegin = words[matched[bestFirst]].Begin;
    const std::size_t spanEnd = words[matched[bestLast]].End;
    // For example, with maxBytes 300 and a 60-byte run, room is 240: the window starts 80 bytes
    // before the run and leaves up to 160 bytes after it.
    const std::size_t room = maxBytes - (spanEnd - spanBegin);
    // Some context before the words, more after them.
    begin = spanBegin - std::min(spanBegin, room / 3);
    end = std::min(text.size(), begin + maxBytes);
    // A window that would run off the end of the text is shifted left to use the full maxBytes,
    // but never so far right that it starts after the run.
    if (end - begin < maxBytes) begin = end - std::min(end, maxBytes);
    begin = std::min(begin, spanBegin);
  }
  // Start is rounded up and end rounded down to character boundaries, so no multi-byte character
  // is split.
  begin = text::CeilCharBoundary(text, begin);
  end = text::FloorCharBoundary(text, end);
  // Start and end at word edges: skip a word cut in two at either end.
  if (begin > 0) {
    for (const auto& w : words) {
      if (w.End <= begin) continue;
      // If the first word reaching past begin was cut in two, the start moves to that word's end,
      // unless the word also runs past the window's end.
      if (w.Begin < begin && w.End <= end) begin = w.End;
      break;
    }
  }
  if (end < text.size()) {
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
      if (it->Begin >= end) continue;
      if (it->End > end && it->Begin >= begin) end = it->Begin;
      break;
    }
  }
  std::string_view window = text.substr(begin, end - begin);
  const std::string_view trimmed = text::TrimSpace(window);
  // begin and end follow the trim, so highlight offsets count from the snippet's first character.
  begin += static_cast<std::size_t>(trimmed.data() - window.data());
  end = begin + trimmed.size();

  Snippet out;
  out.Text.assign(trimmed);
  std::size_t cursor = begin;
  std::size_t cp = 0;
  // The cursor only moves forward, so the bytes between words are counted once each; matched words
  // outside the window are skipped.
  for (std::size_t i : matched) {
    const WordSpan& w = words[i];
    if (w.Begin < begin || w.End > end) continue;
    cp += codePoints(text.substr(cursor, w.Begin - cursor));
    const std::size_t len = codePoints(text.substr(w.Begin, w.End - w.Begin));
    out.Highlights.emplace_back(cp, cp + len);
    cp += len;
    cursor = w.End;
  }
  return out;
}

}  // namespace lexgraph::graph::search
