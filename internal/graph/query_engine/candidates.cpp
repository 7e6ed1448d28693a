/*
 * Deduplicates query candidates by a text key of type, name and both IDs, keeps the higher-scored
 * duplicate, and returns the survivors best first.
 */
#include "internal/graph/query_engine/candidates.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace lexgraph::graph::query_engine {
namespace {

void appendID(std::string& out, const std::optional<uuid::Uuid>& id) {
  if (id) {
    out += id->ToString();
  } else {
    out += "<nil>";
  }
}

// NaN (possible in a real column) ranks last so the comparison stays a strict weak order.
float sortKey(float score) { return std::isnan(score) ? -INFINITY : score; }

}  // namespace

std::string candidateKey(const QueryCandidate& c) {
  std::string key;
  // Reserves room for type, name, two 36-character ID strings and three separators.
  key.reserve(c.Type.size() + c.Name.size() + 2 * 36 + 3);
  key.append(c.Type).append("_").append(c.Name).append("_");
  appendID(key, c.ConceptID);
  key.append("_");
  appendID(key, c.RelationID);
  return key;
}

std::optional<std::vector<QueryCandidate>> mergeCandidates(std::vector<QueryCandidate> all) {
  std::vector<QueryCandidate> taken;
  std::unordered_map<std::string, std::size_t> slotOf;
  for (auto& c : all) {
    // try_emplace claims the next slot for a new key; for a repeated key it leaves the map alone
    // and points at the earlier slot.
    auto [it, inserted] = slotOf.try_emplace(candidateKey(c), taken.size());
    if (inserted) {
      taken.push_back(std::move(c));
    } else if (c.Score > taken[it->second].Score) {
      taken[it->second] = std::move(c);
    }
  }
  // An empty input, or none surviving, gives nullopt rather than an empty vector.
  if (taken.empty()) return std::nullopt;
  std::stable_sort(taken.begin(), taken.end(), [](const QueryCandidate& a, const QueryCandidate& b) {
    return sortKey(a.Score) > sortKey(b.Score);
  });
  return taken;
}

}  // namespace lexgraph::graph::query_engine
