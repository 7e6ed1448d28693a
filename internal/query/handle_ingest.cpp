/*
 * Answers a POST that ingests one document with its units. The body is decoded and checked: bad
 * JSON, a missing title or type, or no units gives a 400. It is then passed to the ingestion
 * service, whose failure gives a 500.
 */
#include "internal/platform/json/writer.hpp"
#include "internal/query/http.hpp"

namespace lexgraph::query {

Task<void> HTTP::handleIngest(web::Request& req, web::ResponseWriter& w) {
  graph::ingestion::IngestRequest in;
  if (!graph::ingestion::DecodeIngestRequest(req.Body, in)) {
    web::PlainError(w, "Invalid JSON", 400);
    co_return;
  }
  if (in.Document.Title.empty() || in.Document.Type.empty()) {
    web::PlainError(w, "Document title and type are required", 400);
    co_return;
  }
  if (in.Units.empty()) {
    web::PlainError(w, "At least one unit is required", 400);
    co_return;
  }
  auto resp = co_await ingest_.IngestLegalContent(req.Context, in);
  if (!resp) {
    web::PlainError(w, "Ingestion failed: " + resp.error().message(), 500);
    co_return;
  }
  // Counters move only after a successful ingest, by the counts the service reports.
  ingestedDocuments_.Add(1);
  ingestedUnits_.Add(static_cast<double>(resp->UnitsCreated));
  ingestedTriples_.Add(static_cast<double>(resp->TriplesCreated));
  json::Writer out;
  graph::ingestion::WriteJson(out, *resp);
  WriteJSON(w, 201, out.Finish());
}

}  // namespace lexgraph::query
