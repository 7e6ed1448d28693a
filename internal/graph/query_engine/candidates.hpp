#pragma once
// Merging the candidates that the concept and relation searches return.
#include <optional>
#include <string>
#include <vector>

#include "internal/graph/repository/records.hpp"

namespace lexgraph::graph::query_engine {

using repository::QueryCandidate;

// "<Type>_<Name>_<ConceptID>_<RelationID>", an absent ID written as "<nil>".
std::string candidateKey(const QueryCandidate& c);

// One candidate per key: the first one seen, unless a later one has a strictly higher score.
// Sorted by score descending; ties keep the order in which their keys were first seen.
// nullopt when there is no candidate.
std::optional<std::vector<QueryCandidate>> mergeCandidates(std::vector<QueryCandidate> all);

}  // namespace lexgraph::graph::query_engine
