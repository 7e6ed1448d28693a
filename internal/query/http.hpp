#pragma once
// The API value: the services behind the three JSON endpoints, and their router.
#include <atomic>
#include <cstddef>
#include <memory>

#include "internal/graph/ingestion/service.hpp"
#include "internal/graph/query_engine/engine.hpp"
#include "internal/graph/repository/repository.hpp"
#include "internal/platform/metrics/metrics.hpp"
#include "internal/platform/web/http.hpp"
#include "internal/platform/web/router.hpp"

namespace lexgraph::db {
class Pool;
class ReadRoute;
}  // namespace lexgraph::db

namespace lexgraph::query {

// The routes' handlers share ownership of this value, so it lives as long as the server
// that serves them.
struct Options {
  // A question with more distinct terms is refused before any database work, since each
  // term costs two searches.
  std::size_t maxQuestionTerms = 128;
  // When set, a unit whose answer is large waits for its share before it is read, so that
  // slow readers of large units hold no more than the budget.
  std::shared_ptr<web::ResponseBudget> responses;
  // When set, the question stages' durations and the ingested counts are registered in it
  // and recorded.
  metrics::Registry* metrics = nullptr;
  // When set, questions and unit lookups read through it (from a standby while it keeps
  // up); ingests always go to the pool.
  std::shared_ptr<db::ReadRoute> reads;
};

class HTTP : public std::enable_shared_from_this<HTTP> {
 public:
  HTTP(db::Pool& pool, Options opts);

  // A new router carrying the API's routes; it is mounted at /api/v1/query.
  std::shared_ptr<web::Router> Routes();

  Task<void> handleGetUnit(web::Request& req, web::ResponseWriter& w);
  Task<void> handleIngest(web::Request& req, web::ResponseWriter& w);  // handle_ingest.cpp
  Task<void> handleQuery(web::Request& req, web::ResponseWriter& w);   // handle_query.cpp

 private:
  Task<bool> holdShare(web::Request& req, web::ResponseWriter& w, std::size_t textBytes);

  db::Pool& pool_;  // the primary's: writes, and reads without Options::reads
  graph::repository::Repository repo_;
  graph::query_engine::QueryEngine engine_;
  graph::ingestion::IngestionService ingest_;

  Options opts_;
  std::atomic<int> unsizedLookups_{0};  // lookups in progress that read before sizing

  std::shared_ptr<metrics::Stages> questionStages_;
  metrics::Counter ingestedDocuments_, ingestedUnits_, ingestedTriples_;
};

std::shared_ptr<HTTP> NewHTTP(db::Pool& pool, Options opts);

// Writes a JSON success body with status.
void WriteJSON(web::ResponseWriter& w, int status, std::string body);

}  // namespace lexgraph::query
