#pragma once
// Cutting a question into search terms.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lexgraph::graph::query_engine {

// English stop words; two-byte and shorter entries are already caught by the length test.
inline constexpr std::array<std::string_view, 39> kStopWords = {
    "what", "is",    "the", "a",    "an",  "are", "can",  "do",    "does",  "how",    "when", "where", "who",
    "why",  "which", "for", "of",   "to",  "in",  "on",   "at",    "by",    "with",   "from", "and",   "or",
    "but",  "not",   "be",  "have", "has", "had", "will", "would", "could", "should", "may",  "might", "must",
};

// Punctuation trimmed from both ends of a word.
inline constexpr std::string_view kTrimSet = ".,!?;:";

bool isStopWord(std::string_view word);

// Single words longer than two bytes that are no stop words, in word order, then every
// adjacent pair of such words joined by one space. Repeats are kept.
std::vector<std::string> extractQueryTerms(std::string_view queryText);
// The same terms without repeats, in order of first appearance. A repeat searches for the
// same candidates again and adds none: the answer is the same without it.
std::vector<std::string> distinctQueryTerms(std::string_view queryText);

}  // namespace lexgraph::graph::query_engine
