#include "internal/query/http.hpp"

#include "internal/db/pool.hpp"
#include "internal/graph/repository/records_json.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::query {

HTTP::HTTP(db::Pool& pool, Options opts)
    : repo_(graph::repository::NewRepository(pool)),
      engine_(graph::query_engine::NewQueryEngine(repo_)),
      ingest_(graph::ingestion::NewIngestionService(repo_)),
      opts_(std::move(opts)) {}

std::shared_ptr<HTTP> NewHTTP(db::Pool& pool, Options opts) { return std::make_shared<HTTP>(pool, std::move(opts)); }

namespace {

// A route to one of the handlers. The lambda is no coroutine itself; it owns the value the
// handler runs on, and the server's state owns the lambda for as long as a request runs.
using Method = Task<void> (HTTP::*)(web::Request&, web::ResponseWriter&);
web::Handler route(std::shared_ptr<HTTP> api, Method method) {
  return [api = std::move(api), method](web::Request& req, web::ResponseWriter& w) { return ((*api).*method)(req, w); };
}

}  // namespace

std::shared_ptr<web::Router> HTTP::Routes() {
  auto r = std::make_shared<web::Router>();
  r->Handle("POST", "/", route(shared_from_this(), &HTTP::handleQuery));
  r->Handle("POST", "/ingest", route(shared_from_this(), &HTTP::handleIngest));
  r->Handle("GET", "/units/{id}", route(shared_from_this(), &HTTP::handleGetUnit));
  return r;
}

// A unit's answer beyond its text: the document, the unit's other fields, the keys.
constexpr std::size_t kAnswerOverhead = 2048;

void WriteJSON(web::ResponseWriter& w, int status, std::string body) {
  w.Header().SetFixed("Content-Type", "application/json");
  w.WriteHeader(status);
  w.TakeBody(std::move(body));
}

Task<void> HTTP::handleGetUnit(web::Request& req, web::ResponseWriter& w) {
  auto id = uuid::Parse(req.Param("id"));
  if (!id) {
    web::PlainError(w, "Invalid unit ID format", 400);
    co_return;
  }
  // A large answer waits for its share of the response budget before its text is read, so
  // that slow readers of large units hold no more than the budget between them.
  if (opts_.responses) {
    auto bytes = co_await repo_.UnitTextBytes(req.Context, *id);
    // The lookup itself answers for a missing unit or a failing store.
    if (bytes && static_cast<std::size_t>(*bytes) + kAnswerOverhead >= web::ResponseBudget::kSmall) {
      auto ticket = co_await opts_.responses->Acquire(static_cast<std::size_t>(*bytes) + kAnswerOverhead, req.Context);
      if (!ticket) {
        web::PlainError(w, "Failed to retrieve unit: " + req.Context.Err().message(), 500);
        co_return;
      }
      w.Hold(std::move(ticket));
    }
  }
  auto found = co_await repo_.GetUnitsWithDocument(req.Context, *id);
  if (!found) {
    if (found.error().message() == "no rows in result set") {
      web::PlainError(w, "Unit not found", 404);
    } else {
      web::PlainError(w, "Failed to retrieve unit: " + found.error().message(), 500);
    }
    co_return;
  }
  json::Writer out;
  out.Reserve(found->first.Text.size() + kAnswerOverhead);
  out.BeginObject();
  out.Key("document");
  graph::repository::WriteJson(out, found->second);
  out.Key("unit");
  graph::repository::WriteJson(out, found->first);
  out.EndObject();
  found = {};  // the text's copy goes before the body is handed on
  WriteJSON(w, 200, out.Finish());
}

}  // namespace lexgraph::query
