/*
 * Answers a posted question. The text is checked, then the query engine runs it through
 * db::ReadOn, which picks the pool the lambda receives, and the result is written as JSON with
 * status 200.
 */
#include <fmt/format.h>

#include "internal/db/read_route.hpp"
#include "internal/graph/query_engine/terms.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/query/http.hpp"
#include "internal/query/query_request.hpp"

namespace lexgraph::query {

Task<void> HTTP::handleQuery(web::Request& req, web::ResponseWriter& w) {
  QueryRequest body;
  if (!DecodeQueryRequest(req.Body, body)) {
    web::PlainError(w, "Invalid JSON", 400);
    co_return;
  }
  if (body.Text.empty()) {
    web::PlainError(w, "Query text is required", 400);
    co_return;
  }
  // Distinct terms are counted, so a repeated term counts once, and too many are refused before
  // any database read.
  if (graph::query_engine::distinctQueryTerms(body.Text).size() > opts_.maxQuestionTerms) {
    web::PlainError(w, fmt::format("Query text has more than {} distinct terms", opts_.maxQuestionTerms), 400);
    co_return;
  }
  const bool debug = body.Debug.value_or(false);
  auto ask = [&](db::Pool& on) { return engine_.ProcessQuery(req.Context, on, body.Text, debug); };
  auto result = co_await db::ReadOn(pool_, opts_.reads.get(), req.Context, ask);
  if (!result) {
    web::PlainError(w, "Query processing failed: " + result.error().message(), 500);
    co_return;
  }
  // questionStages_ is set only when metrics were given; the i + 1 bound skips the last of
  // StageTimes, as the metric is built without the last of kStages.
  if (questionStages_) {
    for (std::size_t i = 0; i + 1 < result->StageTimes.size(); ++i) questionStages_->Observe(i, result->StageTimes[i]);
  }
  json::Writer out;
  graph::query_engine::WriteJson(out, *result);
  WriteJSON(w, 200, out.Finish());
}

}  // namespace lexgraph::query
