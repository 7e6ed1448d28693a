/*
 * Sorts candidates into subject, relation and object lists by exact type string, keeping the first
 * five of each. It then builds up to four stars from those lists. The first star uses every kept
 * candidate and needs all three lists. The others narrow the relations to two, the subjects to
 * three, or the objects to three, and each needs its narrowed list to be non-empty.
 */
#include "internal/graph/query_engine/stars.hpp"

#include <algorithm>

namespace lexgraph::graph::query_engine {
namespace {

constexpr std::size_t kPerType = 5;

std::vector<QueryCandidate> leading(const std::vector<QueryCandidate>& list, std::size_t n) {
  // Copies at most n; a shorter list comes back whole, never padded.
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size()))};
}

}  // namespace

std::optional<std::vector<QueryStar>> buildQueryStars(std::span<const QueryCandidate> candidates) {
  std::vector<QueryCandidate> subjects;
  std::vector<QueryCandidate> relations;
  std::vector<QueryCandidate> objects;
  for (const auto& c : candidates) {
    std::vector<QueryCandidate>* list = nullptr;
    if (c.Type == "subject") {
      list = &subjects;
    } else if (c.Type == "relation") {
      list = &relations;
    } else if (c.Type == "object") {
      list = &objects;
    }
    // Only known types count against the limit, so unknown ones use up no places.
    if (list != nullptr && list->size() < kPerType) list->push_back(c);
  }

  std::vector<QueryStar> stars;
  if (!subjects.empty() && !relations.empty() && !objects.empty()) {
    stars.push_back({subjects, relations, objects, std::nullopt});
  }
  if (!relations.empty()) stars.push_back({subjects, leading(relations, 2), objects, std::nullopt});
  if (!subjects.empty()) stars.push_back({leading(subjects, 3), relations, objects, std::nullopt});
  if (!objects.empty()) stars.push_back({subjects, relations, leading(objects, 3), std::nullopt});
  if (stars.empty()) return std::nullopt;
  return stars;
}

}  // namespace lexgraph::graph::query_engine
