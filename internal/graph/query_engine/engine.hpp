#pragma once
// The road from a question to ranked answers, with an optional debug report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/graph/query_engine/ranking.hpp"
#include "internal/graph/repository/repository.hpp"

namespace lexgraph::json {
class Writer;
}

namespace lexgraph::graph::query_engine {

struct QueryDebug {
  std::optional<std::vector<repository::QueryStar>> Stars;
  std::optional<std::vector<repository::QueryCandidate>> Candidates;
  std::map<std::string, std::int64_t> Timings;  // written in sorted key order
  std::string Query;
};

struct QueryResult {
  std::optional<std::vector<Answer>> Answers;
  std::optional<QueryDebug> Debug;
};

void WriteJson(json::Writer& w, const QueryResult& r);

class QueryEngine {
 public:
  explicit QueryEngine(repository::Repository& repo) : repo_(repo) {}

  Task<Result<QueryResult>> ProcessQuery(Ctx ctx, std::string queryText, bool includeDebug);
  Task<Result<std::optional<std::vector<repository::QueryCandidate>>>> findAllCandidates(
      Ctx ctx, std::vector<std::string> terms);

 private:
  repository::Repository& repo_;
};

inline QueryEngine NewQueryEngine(repository::Repository& repo) { return QueryEngine(repo); }

}  // namespace lexgraph::graph::query_engine
