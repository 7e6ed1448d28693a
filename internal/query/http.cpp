#include "internal/query/http.hpp"

#include <atomic>
#include <optional>
#include <span>

#include "internal/db/pool.hpp"
#include "internal/db/read_route.hpp"
#include "internal/graph/repository/records_json.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::query {

HTTP::HTTP(db::Pool& pool, Options opts)
    : pool_(pool),
      repo_(graph::repository::NewRepository(pool)),
      engine_(graph::query_engine::NewQueryEngine(repo_)),
      ingest_(graph::ingestion::NewIngestionService(repo_)),
      opts_(std::move(opts)) {
  if (auto* m = opts_.metrics) {
    // Stages only: "total" would count each one twice in a sum over stages.
    const auto stages = std::span(graph::query_engine::kStages).first(graph::query_engine::kStages.size() - 1);
    questionStages_ = m->NewStages("lexgraph_question_stage_duration_seconds",
                                   "Time of each stage of answering a question (POST /api/v1/query).", stages);
    ingestedDocuments_ = m->NewCounter("lexgraph_ingested_documents_total", "Documents ingested.");
    ingestedUnits_ = m->NewCounter("lexgraph_ingested_units_total", "Units inserted by ingests.");
    ingestedTriples_ = m->NewCounter("lexgraph_ingested_triples_total", "Triples inserted by ingests.");
  }
}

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

namespace {

// Lookups that read a unit without asking its size first: most units are small, and asking
// costs a round trip. Beyond these, or while large answers hold the budget, the size comes
// first, so that a burst of requests for a large unit reads its text only as the budget
// allows.
constexpr int kUnsizedLookups = 4;

class UnsizedSlot {
 public:
  explicit UnsizedSlot(std::atomic<int>& n)
      : n_(n), held_(n.fetch_add(1, std::memory_order_relaxed) < kUnsizedLookups) {
    if (!held_) n_.fetch_sub(1, std::memory_order_relaxed);
  }
  ~UnsizedSlot() {
    if (held_) n_.fetch_sub(1, std::memory_order_relaxed);
  }
  UnsizedSlot(const UnsizedSlot&) = delete;
  UnsizedSlot& operator=(const UnsizedSlot&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<int>& n_;
  bool held_;
};

bool large(std::size_t textBytes) { return textBytes + kAnswerOverhead >= web::ResponseBudget::kSmall; }

}  // namespace

// False, with the error answered, when the wait ended without a share.
Task<bool> HTTP::holdShare(web::Request& req, web::ResponseWriter& w, std::size_t textBytes) {
  auto ticket = co_await opts_.responses->Acquire(textBytes + kAnswerOverhead, req.Context);
  if (!ticket) {
    web::PlainError(w, "Failed to retrieve unit: " + req.Context.Err().message(), 500);
    co_return false;
  }
  w.Hold(std::move(ticket));
  co_return true;
}

Task<void> HTTP::handleGetUnit(web::Request& req, web::ResponseWriter& w) {
  auto id = uuid::Parse(req.Param("id"));
  if (!id) {
    web::PlainError(w, "Invalid unit ID format", 400);
    co_return;
  }
  // A slow reader holds its answer until the write deadline: a large answer waits for its
  // share of the response budget, so that such readers hold no more than the budget.
  const auto& budget = opts_.responses;
  // On the standby first: a unit it does not have yet is looked for on the primary.
  auto size = [&](db::Pool& on) { return repo_.UnitTextBytes(req.Context, on, *id); };
  auto lookup = [&](db::Pool& on) { return repo_.GetUnitsWithDocument(req.Context, on, *id); };
  std::optional<UnsizedSlot> unsized;
  if (budget) unsized.emplace(unsizedLookups_);
  if (budget && (budget->InUse() > 0 || !unsized->Held())) {
    auto bytes = co_await db::ReadOn(pool_, opts_.reads.get(), req.Context, size);
    // A missing unit or a failing store is answered by the lookup below.
    if (bytes && large(static_cast<std::size_t>(*bytes)) &&
        !co_await holdShare(req, w, static_cast<std::size_t>(*bytes))) {
      co_return;
    }
  }
  for (;;) {
    auto found = co_await db::ReadOn(pool_, opts_.reads.get(), req.Context, lookup);
    if (!found) {
      if (found.error().message() == "no rows in result set") {
        web::PlainError(w, "Unit not found", 404);
      } else {
        web::PlainError(w, "Failed to retrieve unit: " + found.error().message(), 500);
      }
      co_return;
    }
    const std::size_t textBytes = found->first.Text.size();
    if (budget && !w.Holds() && large(textBytes)) {
      if (auto ticket = budget->TryAcquire(textBytes + kAnswerOverhead)) {
        w.Hold(std::move(ticket));
      } else {
        // No room now: let the text go while waiting, and read it again with a share.
        found = {};
        if (!co_await holdShare(req, w, textBytes)) co_return;
        continue;
      }
    }
    json::Writer out;
    out.Reserve(textBytes + kAnswerOverhead);
    out.BeginObject();
    out.Key("document");
    graph::repository::WriteJson(out, found->second);
    out.Key("unit");
    graph::repository::WriteJson(out, found->first);
    out.EndObject();
    found = {};  // the text's copy goes before the body is handed on
    WriteJSON(w, 200, out.Finish());
    co_return;
  }
}

}  // namespace lexgraph::query
