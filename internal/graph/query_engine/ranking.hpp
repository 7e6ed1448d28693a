#pragma once
// Scoring the triples that the stars found, and the text extract shown with each answer.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/graph/repository/records.hpp"

namespace lexgraph::json {
class Writer;
}

namespace lexgraph::graph::query_engine {

using repository::QueryStar;
using repository::TripleView;

struct Answer {
  std::string DocRef;
  std::string UnitID;
  std::string Snippet;
  float Score = 0;
  std::optional<std::string> Context;
};

// Keys doc_ref, unit_id, snippet, score, then context only when present.
void WriteJson(json::Writer& w, const Answer& a);

// One answer per distinct triple, scored with the weight of the best star that found it,
// best first (ties in first-seen order), at most ten. nullopt when no star holds a triple.
std::optional<std::vector<Answer>> combineAndRankResults(std::span<const QueryStar> stars, std::string_view queryText);

// Between 0.1 and 1.2: which names of the triple occur in the question, plus the share of
// question words found in the unit's text.
float calculateRelevanceScore(const TripleView& view, std::string_view queryText);

// The unit's text, or a window around the subject (else the object) name within it.
std::string generateSnippet(const TripleView& view);

}  // namespace lexgraph::graph::query_engine
