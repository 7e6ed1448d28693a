#pragma once
// Passage search: from a plain-language question to ranked, cited units.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/graph/repository/search_store.hpp"
#include "internal/graph/search/rank.hpp"
#include "internal/graph/search/snippet.hpp"

namespace lexgraph::json {
class Writer;
}

namespace lexgraph::graph::search {

using repository::SearchFilters;

// The pipeline's stages in the order they run, as the debug report names them; the last is
// the whole pipeline.
inline constexpr std::array<std::string_view, 6> kStages = {"analyse",  "candidates", "rank",
                                                            "passages", "snippets",   "total"};

struct SearchQuestion {
  std::string Text;
  std::size_t Limit = 10;
  SearchFilters Filters;
  bool Debug = false;
};

struct SearchHit {
  repository::Passage Passage;
  std::string DocRef;
  Snippet Excerpt;
  Signals Score;
};

struct DebugTerm {
  std::string Lexeme;
  std::int64_t Units = 0;
  std::int64_t Titles = 0;
  double Weight = 0;
};

struct SearchDebug {
  std::vector<DebugTerm> Terms;
  std::vector<NamedDocument> NamedDocuments;
  bool Spread = false;
  std::size_t Candidates = 0;
  std::vector<std::pair<std::string, double>> TimingsMs;  // in pipeline order
};

struct SearchResult {
  std::vector<SearchHit> Results;
  std::optional<SearchDebug> Debug;
  // Each stage's time by kStages, measured whether or not the debug report was asked for.
  std::array<std::chrono::nanoseconds, kStages.size()> StageTimes{};
};

void WriteJson(json::Writer& w, const SearchResult& r);

class Searcher {
 public:
  explicit Searcher(const repository::SearchStore& store) : store_(store) {}

  // Every statement of the search runs on `on`, the pool the request reads from.
  Task<Result<SearchResult>> Search(Ctx ctx, db::Pool& on, SearchQuestion question);

 private:
  const repository::SearchStore& store_;
};

}  // namespace lexgraph::graph::search
