#pragma once
// Building the star searches from the merged candidates.
#include <optional>
#include <span>
#include <vector>

#include "internal/graph/repository/records.hpp"

namespace lexgraph::graph::query_engine {

using repository::QueryCandidate;
using repository::QueryStar;

// Up to four stars from the first five candidates of each type (input sorted by score,
// best first), strictest first. nullopt when no candidate has a known type.
std::optional<std::vector<QueryStar>> buildQueryStars(std::span<const QueryCandidate> candidates);

}  // namespace lexgraph::graph::query_engine
