#include "internal/query/http.hpp"

#include "internal/db/pool.hpp"
#include "internal/graph/repository/records_json.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::query {

HTTP::HTTP(db::Pool& pool)
    : db_(pool),
      repo_(graph::repository::NewRepository(pool)),
      engine_(graph::query_engine::NewQueryEngine(repo_)),
      ingest_(graph::ingestion::NewIngestionService(repo_)) {}

std::unique_ptr<HTTP> NewHTTP(db::Pool& pool) { return std::make_unique<HTTP>(pool); }

std::shared_ptr<web::Router> HTTP::Routes() {
  auto r = std::make_shared<web::Router>();
  r->Handle("POST", "/",
            [this](web::Request& req, web::ResponseWriter& w) -> Task<void> { co_await handleQuery(req, w); });
  r->Handle("POST", "/ingest",
            [this](web::Request& req, web::ResponseWriter& w) -> Task<void> { co_await handleIngest(req, w); });
  r->Handle("GET", "/units/{id}",
            [this](web::Request& req, web::ResponseWriter& w) -> Task<void> { co_await handleGetUnit(req, w); });
  return r;
}

void WriteJSON(web::ResponseWriter& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

Task<void> HTTP::handleGetUnit(web::Request& req, web::ResponseWriter& w) {
  auto id = uuid::Parse(req.Param("id"));
  if (!id) {
    web::PlainError(w, "Invalid unit ID format", 400);
    co_return;
  }
  auto found = co_await repo_.GetUnitsWithDocument(req.Context, *id);
  if (!found) {
    if (found.error().msg == "no rows in result set") {
      web::PlainError(w, "Unit not found", 404);
    } else {
      web::PlainError(w, "Failed to retrieve unit: " + found.error().msg, 500);
    }
    co_return;
  }
  json::Writer out;
  out.BeginObject();
  out.Key("document");
  graph::repository::WriteJson(out, found->second);
  out.Key("unit");
  graph::repository::WriteJson(out, found->first);
  out.EndObject();
  WriteJSON(w, 200, out.Finish());
}

}  // namespace lexgraph::query
