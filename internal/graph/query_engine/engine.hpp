#pragma once
// The road from a question to ranked answers, with an optional debug report.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/graph/query_engine/ranking.hpp"
#include "internal/graph/repository/repository.hpp"

namespace lexgraph::json {
class Writer;
}

namespace lexgraph::graph::query_engine {

// The pipeline's stages in the order they run, as the debug report names them; the last is
// the whole pipeline.
inline constexpr std::array<std::string_view, 6> kStages = {"term_extraction", "candidate_search", "star_building",
                                                            "triple_matching", "ranking",          "total"};

struct QueryDebug {
  std::optional<std::vector<repository::QueryStar>> Stars;
  std::optional<std::vector<repository::QueryCandidate>> Candidates;
  std::map<std::string, std::int64_t> Timings;  // written in sorted key order
  std::string Query;
};

struct QueryResult {
  std::optional<std::vector<Answer>> Answers;
  std::optional<QueryDebug> Debug;
  // Each stage's time by kStages, measured whether or not the debug report was asked for.
  std::array<std::chrono::nanoseconds, kStages.size()> StageTimes{};
};

void WriteJson(json::Writer& w, const QueryResult& r);

// Reads only: every statement of a question runs on the pool its caller names (see
// repository::Repository).
class QueryEngine {
 public:
  explicit QueryEngine(repository::Repository& repo) : repo_(repo) {}

  Task<Result<QueryResult>> ProcessQuery(Ctx ctx, db::Pool& on, std::string queryText, bool includeDebug);
  Task<Result<std::optional<std::vector<repository::QueryCandidate>>>> findAllCandidates(
      Ctx ctx, db::Pool& on, std::vector<std::string> terms);

 private:
  repository::Repository& repo_;
};

inline QueryEngine NewQueryEngine(repository::Repository& repo) { return QueryEngine(repo); }

}  // namespace lexgraph::graph::query_engine
