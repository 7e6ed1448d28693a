/*
 * Turns a question into search terms. The text is lower-cased, split into words with text::Fields,
 * and trimmed of punctuation at both ends of each word. Single words and adjacent pairs that pass
 * the length and stop-word test are kept. distinctQueryTerms removes repeats from that list and
 * keeps first appearances.
 */
#include "internal/graph/query_engine/terms.hpp"

#include <algorithm>
#include <unordered_set>

#include "internal/platform/text/text.hpp"

namespace lexgraph::graph::query_engine {
namespace {

// Length is measured after trimming, so 'is?' becomes 'is' and fails, and a word of punctuation
// alone trims to empty.
bool isTermWord(std::string_view trimmed) { return trimmed.size() > 2 && !isStopWord(trimmed); }

}  // namespace

bool isStopWord(std::string_view word) {
  // Exact, case-sensitive comparison; extractQueryTerms passes only lower-cased words.
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

std::vector<std::string> extractQueryTerms(std::string_view queryText) {
  const std::string lowered = text::ToLower(queryText);
  const auto words = text::Fields(lowered);

  std::vector<std::string_view> trimmed;
  trimmed.reserve(words.size());
  for (auto w : words) trimmed.push_back(text::TrimChars(w, kTrimSet));

  std::vector<std::string> terms;
  for (auto w : trimmed) {
    if (isTermWord(w)) terms.emplace_back(w);
  }
  // Pairs are neighbours in the trimmed list, so a stop word or short word between two terms
  // prevents a pair. For 'parking fines, parking fines' the singles are parking, fines, parking,
  // fines, and the pairs are 'parking fines', 'fines parking', 'parking fines'.
  for (std::size_t i = 0; i + 1 < trimmed.size(); ++i) {
    if (isTermWord(trimmed[i]) && isTermWord(trimmed[i + 1])) {
      std::string pair;
      pair.reserve(trimmed[i].size() + 1 + trimmed[i + 1].size());
      pair.append(trimmed[i]).append(" ").append(trimmed[i + 1]);
      terms.push_back(std::move(pair));
    }
  }
  return terms;
}

std::vector<std::string> distinctQueryTerms(std::string_view queryText) {
  std::vector<std::string> terms = extractQueryTerms(queryText);
  std::vector<std::string> out;
  out.reserve(terms.size());  // never reallocated: the views below stay valid
  std::unordered_set<std::string_view> seen;
  seen.reserve(terms.size());
  for (std::string& t : terms) {
    // For that example the result is parking, fines, parking fines, fines parking.
    if (seen.contains(t)) continue;
    out.push_back(std::move(t));
    seen.insert(out.back());
  }
  return out;
}

}  // namespace lexgraph::graph::query_engine
