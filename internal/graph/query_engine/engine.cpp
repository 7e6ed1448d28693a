#include "internal/graph/query_engine/engine.hpp"

#include <array>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/graph/query_engine/candidates.hpp"
#include "internal/graph/query_engine/stars.hpp"
#include "internal/graph/query_engine/terms.hpp"

namespace lexgraph::graph::query_engine {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1'000'000;
}

// Stage names in the order they are measured.
constexpr std::array<std::string_view, 6> kStages = {"term_extraction", "candidate_search", "star_building",
                                                     "triple_matching", "ranking",          "total"};

}  // namespace

Task<Result<std::optional<std::vector<repository::QueryCandidate>>>> QueryEngine::findAllCandidates(
    Ctx ctx, std::vector<std::string> terms) {
  std::vector<QueryCandidate> all;
  for (const auto& term : terms) {
    auto concepts = co_await repo_.FindConceptCandidates(ctx, term);
    if (!concepts) {
      co_return Fail(Wrap(fmt::format("finding concept candidates for '{}'", term), std::move(concepts.error())));
    }
    if (*concepts) {
      for (auto& hit : **concepts) {
        QueryCandidate asObject = hit;
        asObject.Type = "object";
        hit.Type = "subject";
        all.push_back(std::move(hit));
        all.push_back(std::move(asObject));
      }
    }
    auto relations = co_await repo_.FindRelationCandidates(ctx, term);
    if (!relations) {
      co_return Fail(Wrap(fmt::format("finding relation candidates for '{}'", term), std::move(relations.error())));
    }
    if (*relations) {
      for (auto& hit : **relations) all.push_back(std::move(hit));
    }
  }
  co_return mergeCandidates(std::move(all));
}

Task<Result<QueryResult>> QueryEngine::ProcessQuery(Ctx ctx, std::string queryText, bool includeDebug) {
  const auto start = Clock::now();
  // Kept in a flat array; the debug table is only built when the caller asked for it.
  std::array<std::int64_t, kStages.size()> timings{};

  auto terms = extractQueryTerms(queryText);
  timings[0] = millisSince(start);

  auto stage = Clock::now();
  auto candidates = co_await findAllCandidates(ctx, std::move(terms));
  if (!candidates) co_return Fail(Wrap("finding candidates", std::move(candidates.error())));
  timings[1] = millisSince(stage);

  stage = Clock::now();
  std::optional<std::vector<QueryStar>> stars;
  if (*candidates) stars = buildQueryStars(**candidates);
  timings[2] = millisSince(stage);

  stage = Clock::now();
  std::span<QueryStar> starList;
  if (stars) starList = *stars;
  for (std::size_t i = 0; i < starList.size(); ++i) {
    auto found = co_await repo_.FindTriplesByStar(ctx, starList[i]);
    if (!found) co_return Fail(Wrap(fmt::format("executing star {}", i), std::move(found.error())));
    starList[i].MatchingTriples = std::move(*found);
  }
  timings[3] = millisSince(stage);

  stage = Clock::now();
  QueryResult result;
  result.Answers = combineAndRankResults(starList, queryText);
  timings[4] = millisSince(stage);

  timings[5] = millisSince(start);

  if (includeDebug) {
    auto& debug = result.Debug.emplace();
    debug.Stars = std::move(stars);
    debug.Candidates = std::move(*candidates);
    for (std::size_t i = 0; i < kStages.size(); ++i) debug.Timings.emplace(kStages[i], timings[i]);
    debug.Query = std::move(queryText);
  }
  co_return result;
}

}  // namespace lexgraph::graph::query_engine
