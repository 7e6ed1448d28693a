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

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

}  // namespace

Task<Result<std::optional<std::vector<repository::QueryCandidate>>>> QueryEngine::findAllCandidates(
    Ctx ctx, db::Pool& on, std::vector<std::string> terms) {
  // Every term's two searches go out in one round trip; the answers are read as if the
  // searches had run one after another, so the first failing one, in that order, is named.
  const auto conceptsOf = [](const std::string& term) {
    return fmt::format("finding concept candidates for '{}'", term);
  };
  const auto relationsOf = [](const std::string& term) {
    return fmt::format("finding relation candidates for '{}'", term);
  };
  auto found = co_await repo_.FindCandidatesOfTerms(ctx, on, terms);
  if (!found) {
    // Nothing could run, so the first search failed: the first term's concept search.
    co_return Fail(Wrap(conceptsOf(terms.front()), std::move(found.error())));
  }
  std::vector<QueryCandidate> all;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    auto& [concepts, relations] = (*found)[i];
    if (!concepts) co_return Fail(Wrap(conceptsOf(terms[i]), std::move(concepts.error())));
    if (*concepts) {
      for (auto& hit : **concepts) {
        QueryCandidate asObject = hit;
        asObject.Type = "object";
        hit.Type = "subject";
        all.push_back(std::move(hit));
        all.push_back(std::move(asObject));
      }
    }
    if (!relations) co_return Fail(Wrap(relationsOf(terms[i]), std::move(relations.error())));
    if (*relations) {
      for (auto& hit : **relations) all.push_back(std::move(hit));
    }
  }
  co_return mergeCandidates(std::move(all));
}

Task<Result<QueryResult>> QueryEngine::ProcessQuery(Ctx ctx, db::Pool& on, std::string queryText, bool includeDebug) {
  const auto start = Clock::now();
  // Kept in a flat array; the debug table is only built when the caller asked for it.
  std::array<std::chrono::nanoseconds, kStages.size()> timings{};

  auto terms = distinctQueryTerms(queryText);
  timings[0] = since(start);

  auto stage = Clock::now();
  auto candidates = co_await findAllCandidates(ctx, on, std::move(terms));
  if (!candidates) co_return Fail(Wrap("finding candidates", std::move(candidates.error())));
  timings[1] = since(stage);

  stage = Clock::now();
  std::optional<std::vector<QueryStar>> stars;
  if (*candidates) stars = buildQueryStars(**candidates);
  timings[2] = since(stage);

  stage = Clock::now();
  std::span<QueryStar> starList;
  if (stars) starList = *stars;
  if (!starList.empty()) {
    // All stars in one round trip, failures named as if they had run one after another.
    auto found = co_await repo_.FindTriplesByStars(ctx, on, *stars);
    if (!found) co_return Fail(Wrap("executing star 0", std::move(found.error())));
    for (std::size_t i = 0; i < starList.size(); ++i) {
      auto& triples = (*found)[i];
      if (!triples) co_return Fail(Wrap(fmt::format("executing star {}", i), std::move(triples.error())));
      starList[i].MatchingTriples = std::move(*triples);
    }
  }
  timings[3] = since(stage);

  stage = Clock::now();
  QueryResult result;
  result.Answers = combineAndRankResults(starList, queryText);
  timings[4] = since(stage);

  timings[5] = since(start);
  result.StageTimes = timings;

  if (includeDebug) {
    auto& debug = result.Debug.emplace();
    debug.Stars = std::move(stars);
    debug.Candidates = std::move(*candidates);
    for (std::size_t i = 0; i < kStages.size(); ++i) {
      debug.Timings.emplace(kStages[i], timings[i].count() / 1'000'000);  // whole milliseconds
    }
    debug.Query = std::move(queryText);
  }
  co_return result;
}

}  // namespace lexgraph::graph::query_engine
