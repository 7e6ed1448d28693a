/*
 * Serves the passage search endpoint. A POST body is decoded into a question, and the search runs
 * through db::ReadOn, which picks the route or the primary pool. Per-stage times are recorded when
 * metrics were given, and the result is written as JSON. Routes captures shared_from_this, so an
 * HTTP must already be owned by a shared_ptr, as NewHTTP makes it.
 */
#include "internal/search/http.hpp"

#include <span>

#include "internal/db/read_route.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/search/search_request.hpp"

namespace lexgraph::search {

HTTP::HTTP(db::Pool& pool, std::size_t maxWords, metrics::Registry* metrics, std::shared_ptr<db::ReadRoute> reads)
    : pool_(pool), searcher_(store_), reads_(std::move(reads)), maxWords_(maxWords) {
  if (metrics) {
    // Stages only: "total" would count each one twice in a sum over stages.
    const auto stages = std::span(graph::search::kStages).first(graph::search::kStages.size() - 1);
    stages_ = metrics->NewStages("lexgraph_search_stage_duration_seconds",
                                 "Time of each stage of a passage search (POST /api/v1/search).", stages);
  }
}

std::shared_ptr<HTTP> NewHTTP(db::Pool& pool, std::size_t maxWords, metrics::Registry* metrics,
                              std::shared_ptr<db::ReadRoute> reads) {
  return std::make_shared<HTTP>(pool, maxWords, metrics, std::move(reads));
}

std::shared_ptr<web::Router> HTTP::Routes() {
  auto r = std::make_shared<web::Router>();
  // The router keeps the handler, and the handler keeps this value alive.
  r->Handle("POST", "/", [api = shared_from_this()](web::Request& req, web::ResponseWriter& w) {
    return api->handleSearch(req, w);
  });
  return r;
}

Task<void> HTTP::handleSearch(web::Request& req, web::ResponseWriter& w) {
  auto decoded = DecodeSearchRequest(req.Body, maxWords_);
  if (auto* message = std::get_if<std::string>(&decoded)) {
    // A decoding failure's message goes back to the client unchanged, as a plain-text 400.
    web::PlainError(w, *message, 400);
    co_return;
  }
  const auto& question = std::get<graph::search::SearchQuestion>(decoded);
  // The search takes the pool as an argument, so the same question runs against whichever pool
  // ReadOn chooses.
  auto search = [&](db::Pool& on) { return searcher_.Search(req.Context, on, question); };
  auto result = co_await db::ReadOn(pool_, reads_.get(), req.Context, search);
  if (!result) {
    web::PlainError(w, "Search failed: " + result.error().message(), 500);
    co_return;
  }
  if (stages_) {
    // The last time is left out, as it was at registration. Writing the test as i + 1 < size also
    // stops an empty list from wrapping around to a huge bound.
    for (std::size_t i = 0; i + 1 < result->StageTimes.size(); ++i) stages_->Observe(i, result->StageTimes[i]);
  }
  json::Writer out;
  graph::search::WriteJson(out, *result);
  w.Header().SetFixed("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out.Finish());
}

}  // namespace lexgraph::search
