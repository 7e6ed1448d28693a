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
}

namespace lexgraph::search {

class HTTP : public std::enable_shared_from_this<HTTP> {
 public:
  // maxWords: a question with more distinct words is refused before any database work.
  // With metrics, the stages' durations are registered there and recorded.
  HTTP(db::Pool& pool, std::size_t maxWords, metrics::Registry* metrics = nullptr);

  // A new router carrying the route; it is mounted at /api/v1/search.
  std::shared_ptr<web::Router> Routes();

  Task<void> handleSearch(web::Request& req, web::ResponseWriter& w);

 private:
  graph::repository::SearchStore store_;
  graph::search::Searcher searcher_;
  std::size_t maxWords_;
  std::shared_ptr<metrics::Stages> stages_;
};

std::shared_ptr<HTTP> NewHTTP(db::Pool& pool, std::size_t maxWords, metrics::Registry* metrics = nullptr);

}  // namespace lexgraph::search
