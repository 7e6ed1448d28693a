#pragma once
// The search endpoint: POST /api/v1/search, ranked passages for a plain-language question.
#include <cstddef>
#include <memory>

#include "internal/graph/repository/search_store.hpp"
#include "internal/graph/search/searcher.hpp"
#include "internal/platform/metrics/metrics.hpp"
#include "internal/platform/web/http.hpp"
#include "internal/platform/web/router.hpp"

namespace lexgraph::db {
class Pool;
class ReadRoute;
}  // namespace lexgraph::db

namespace lexgraph::search {

class HTTP : public std::enable_shared_from_this<HTTP> {
 public:
  // maxWords: a question with more distinct words is refused before any database work.
  // With metrics, the stages' durations are registered there and recorded. With reads,
  // searches read through it (from a standby while it keeps up).
  HTTP(db::Pool& pool, std::size_t maxWords, metrics::Registry* metrics = nullptr,
       std::shared_ptr<db::ReadRoute> reads = nullptr);

  // A new router carrying the route; it is mounted at /api/v1/search.
  std::shared_ptr<web::Router> Routes();

  Task<void> handleSearch(web::Request& req, web::ResponseWriter& w);

 private:
  db::Pool& pool_;  // the primary's: reads without a route
  graph::repository::SearchStore store_;
  graph::search::Searcher searcher_;
  std::shared_ptr<db::ReadRoute> reads_;
  std::size_t maxWords_;
  std::shared_ptr<metrics::Stages> stages_;
};

std::shared_ptr<HTTP> NewHTTP(db::Pool& pool, std::size_t maxWords, metrics::Registry* metrics = nullptr,
                              std::shared_ptr<db::ReadRoute> reads = nullptr);

}  // namespace lexgraph::search
