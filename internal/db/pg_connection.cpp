#include "internal/db/pg_connection.hpp"

#include <poll.h>
#include <postgresql/libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "internal/db/errors.hpp"

namespace lexgraph::db {
namespace {

void noticeSink(void*, const PGresult*) {}

Error resultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!msg) return Error(OneLine(PQresultErrorMessage(r)));
  const std::string_view code = state ? state : "";
  const std::string_view severity = sev ? sev : "";
  std::string text = fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", OneLine(msg), state ? state : "?????");
  if (code == "23505") return ErrUniqueViolation(std::move(text));
  if (severity == "FATAL" || severity == "PANIC" || code.starts_with("08") || code.starts_with("57P")) {
    return ErrConnection(std::move(text));
  }
  return Error(std::move(text));
}

}  // namespace

std::string OneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

void CancelFree::operator()(pg_cancel* c) const { PQfreeCancel(c); }

void SendCancel(CancelRequest req) {
  if (!req) return;
  char buf[256];
  PQcancel(req.get(), buf, sizeof buf);  // best effort: the connection is dropped either way
}

void PgConnection::Finish::operator()(pg_conn* c) const { PQfinish(c); }

PgConnection::PgConnection(const asio::any_io_executor& ex) : sock_(ex) {}

PgConnection::~PgConnection() { detach(); }

Error PgConnection::connError() const {
  return ErrConnection(OneLine(pg_ ? PQerrorMessage(pg_.get()) : "out of memory"));
}

void PgConnection::detach() {
  if (sock_.is_open()) {
    boost::system::error_code ec;
    sock_.cancel(ec);
    (void)sock_.release();
  }
}

void PgConnection::attach() {
  detach();
  int fd = PQsocket(pg_.get());
  boost::system::error_code ec;
  if (fd >= 0) sock_.assign(fd, ec);  // a failed assign shows as a failed wait
}

// A wait registered on another loop completes there and is handed across threads, one
// wake-up more for every round trip; so the socket follows the loop that uses it.
void PgConnection::serveOn(const asio::any_io_executor& ex) {
  if (&asio::query(ex, asio::execution::context) == &asio::query(sock_.get_executor(), asio::execution::context)) {
    return;
  }
  detach();
  sock_ = asio::posix::stream_descriptor(ex);
  attach();
}

Task<Status> PgConnection::waitSocket(Ctx ctx, asio::posix::descriptor_base::wait_type type) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto sub = ctx.OnCancel([this] {
    boost::system::error_code ec;
    sock_.cancel(ec);
  });
  boost::system::error_code ec;
  co_await sock_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (ec) co_return Fail(ErrConnection(ec.message()));
  co_return Status{};
}

namespace {

// The service's statements are short. On large tables the planner's estimates cross the
// JIT threshold, and compiling a statement then costs tens of milliseconds, more than running
// it: the service's sessions run without the JIT. Options the connection string or PGOPTIONS
// give come after, so an operator's own setting wins.
PGconn* connectStart(const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (!parsed) {
    PQfreemem(errmsg);
    return PQconnectStart(conninfo.c_str());  // which reports what is wrong
  }
  std::vector<const char*> keys;
  std::vector<const char*> values;
  std::string options = "-c jit=off";
  const char* given = std::getenv("PGOPTIONS");
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::string_view(o->keyword) == "options") {
      given = o->val;
      continue;
    }
    keys.push_back(o->keyword);
    values.push_back(o->val);
  }
  if (given && *given) options.append(" ").append(given);
  keys.push_back("options");
  values.push_back(options.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
  PQconninfoFree(parsed);
  return conn;
}

}  // namespace

Task<Status> PgConnection::Open(std::string conninfo, Ctx ctx) {
  pg_.reset(connectStart(conninfo));
  if (!pg_ || PQstatus(pg_.get()) == CONNECTION_BAD) co_return Fail(connError());
  PQsetNoticeReceiver(pg_.get(), noticeSink, nullptr);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) co_return Fail(connError());
    // libpq may switch sockets between steps (several addresses), so re-read it each time.
    attach();
    auto w = co_await waitSocket(ctx, st == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                                  : asio::posix::descriptor_base::wait_write);
    if (!w) co_return Fail(w.error());
    st = PQconnectPoll(pg_.get());
  }
  if (PQsetnonblocking(pg_.get(), 1) != 0) co_return Fail(connError());
  attach();
  co_return Status{};
}

// Sends what libpq has buffered; reads meanwhile, so that a server busy answering never
// waits on us.
Task<Status> PgConnection::flush(Ctx ctx) {
  PGconn* pg = pg_.get();
  for (;;) {
    int f = PQflush(pg);
    if (f < 0) co_return Fail(connError());
    if (f == 0) co_return Status{};
    auto w = co_await waitSocket(ctx, asio::posix::descriptor_base::wait_write);
    if (!w) co_return Fail(w.error());
    if (!PQconsumeInput(pg)) co_return Fail(connError());
  }
}

Task<Result<pg_result*>> PgConnection::nextResult(Ctx ctx) {
  PGconn* pg = pg_.get();
  while (PQisBusy(pg)) {
    auto w = co_await waitSocket(ctx, asio::posix::descriptor_base::wait_read);
    if (!w) co_return Fail(w.error());
    if (!PQconsumeInput(pg)) co_return Fail(connError());
  }
  co_return PQgetResult(pg);
}

// What one command of a pipeline answered: its last result or first error, or, with
// `lost`, the failure that left the connection unusable.
struct PgConnection::Command {
  Result<Rows> rows;
  bool lost = false;
};

Task<PgConnection::Command> PgConnection::readCommand(Ctx ctx) {
  std::optional<Rows> last;
  std::optional<Error> err;
  for (;;) {
    auto next = co_await nextResult(ctx);
    if (!next) co_return Command{Fail(next.error()), true};
    PGresult* r = *next;
    if (!r) break;
    Rows rows(r);
    switch (PQresultStatus(r)) {
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!err) err = resultError(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        if (!err) err = Error("statement skipped: an earlier one of its pipeline failed");
        break;
      case PGRES_PIPELINE_SYNC:  // a command's results never end on a sync
        co_return Command{Fail(connError()), true};
      default:
        last = std::move(rows);
    }
  }
  if (err) co_return Command{Fail(*err)};
  if (!last) co_return Command{Fail(connError()), true};
  co_return Command{std::move(*last)};
}

// The name the statement is prepared under on this connection, or null when it is not
// (yet) prepared or is planned per run.
const std::string* PgConnection::preparedName(const Query& q) const {
  if (q.sql.PlanPerRun()) return nullptr;
  auto it = prepared_.find(q.sql.Text());
  return it == prepared_.end() ? nullptr : &it->second;
}

// Queues one statement; false when libpq refused (the connection is then unusable).
// preparedName: execute that prepared statement; null: send unnamed.
bool PgConnection::send(const Query& q, const std::string* preparedName) {
  PGconn* pg = pg_.get();
  const Params& params = q.params;
  const std::size_t n = params.size();
  boost::container::small_vector<const char*, 16> values(n);
  boost::container::small_vector<int, 16> lengths(n);
  boost::container::small_vector<int, 16> formats(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = params.nulls()[i] ? nullptr : params.values()[i].data();
    lengths[i] = static_cast<int>(params.values()[i].size());
  }
  if (preparedName) {
    return PQsendQueryPrepared(pg, preparedName->c_str(), static_cast<int>(n), values.data(), lengths.data(),
                               formats.data(), 1) != 0;
  }
  std::string text(q.sql.Text());  // libpq wants it NUL-terminated
  return PQsendQueryParams(pg, text.c_str(), static_cast<int>(n), reinterpret_cast<const Oid*>(params.types().data()),
                           values.data(), lengths.data(), formats.data(), 1) != 0;
}

Task<std::vector<Result<Rows>>> PgConnection::Run(Ctx ctx, std::vector<Query> queries) {
  PGconn* pg = pg_.get();
  const std::size_t n = queries.size();
  std::vector<Result<Rows>> results;
  results.reserve(n);
  const auto lose = [&](const Error& e) {
    broken_ = true;
    while (results.size() < n) results.push_back(Fail(e));
  };
  if (n == 0) co_return results;
  serveOn(co_await asio::this_coro::executor);

  // One statement that needs no Parse goes without a pipeline: its answer needs no sync
  // of ours, and that is most of what an ingest sends.
  if (n == 1) {
    const Query& q = queries.front();
    const std::string* name = preparedName(q);
    if (q.sql.PlanPerRun() || name) {
      if (!send(q, name)) {
        lose(connError());
        co_return results;
      }
      if (auto sent = co_await flush(ctx); !sent) {
        lose(sent.error());
        co_return results;
      }
      auto ran = co_await readCommand(ctx);
      if (ran.lost) broken_ = true;
      results.push_back(std::move(ran.rows));
      co_return results;
    }
  }

  if (!PQenterPipelineMode(pg)) {
    lose(connError());
    co_return results;
  }

  // Queue everything. A statement not yet prepared here is prepared in the same round
  // trip, once however often the batch uses it; parsedBy[i] is the query whose Parse
  // statement i relies on, if sent in this batch.
  struct Parse {
    std::string name;
    std::size_t by;
  };
  std::unordered_map<std::string_view, Parse> parses;
  std::vector<std::optional<std::size_t>> parsedBy(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Query& q = queries[i];
    const std::string* name = preparedName(q);
    if (!q.sql.PlanPerRun() && !name) {
      auto [p, fresh] = parses.try_emplace(q.sql.Text(), fmt::format("lg{}", prepared_.size() + parses.size() + 1), i);
      std::string text(q.sql.Text());
      if (fresh && !PQsendPrepare(pg, p->second.name.c_str(), text.c_str(), static_cast<int>(q.params.size()),
                                  reinterpret_cast<const Oid*>(q.params.types().data()))) {
        lose(connError());
        co_return results;
      }
      parsedBy[i] = p->second.by;
      name = &p->second.name;
    }
    if (!send(q, name) || !PQpipelineSync(pg)) {
      lose(connError());
      co_return results;
    }
  }
  if (auto sent = co_await flush(ctx); !sent) {
    lose(sent.error());
    co_return results;
  }

  // Read the answers back in order: a Parse's answer, the statement's, then the sync's.
  std::vector<std::optional<Error>> parseFailed(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (parsedBy[i] == i) {
      auto parsed = co_await readCommand(ctx);
      if (parsed.lost) {
        lose(parsed.rows.error());
        co_return results;
      }
      if (!parsed.rows) parseFailed[i] = parsed.rows.error();
    }
    auto ran = co_await readCommand(ctx);
    if (ran.lost) {
      lose(ran.rows.error());
      co_return results;
    }
    // A statement whose Parse failed reports that failure, as it would have alone.
    if (parsedBy[i] && parseFailed[*parsedBy[i]]) ran.rows = Fail(*parseFailed[*parsedBy[i]]);
    results.push_back(std::move(ran.rows));
    auto sync = co_await nextResult(ctx);
    if (!sync || !*sync || PQresultStatus(*sync) != PGRES_PIPELINE_SYNC) {
      if (sync && *sync) PQclear(*sync);
      lose(sync ? connError() : sync.error());
      co_return results;
    }
    PQclear(*sync);
  }
  for (auto& [text, parse] : parses) {
    if (!parseFailed[parse.by]) prepared_.emplace(text, std::move(parse.name));
  }
  if (!PQexitPipelineMode(pg)) broken_ = true;
  co_return results;
}

Task<Status> PgConnection::Ping(Ctx ctx) {
  std::vector<Query> ping;
  ping.push_back(Query{Statement::PlannedPerRun(""), Params()});
  auto r = co_await Run(std::move(ctx), std::move(ping));
  if (!r.front()) {
    broken_ = true;
    co_return Fail(r.front().error());
  }
  co_return Status{};
}

bool PgConnection::Healthy() const {
  if (broken_ || !pg_ || PQstatus(pg_.get()) != CONNECTION_OK) return false;
  pollfd p{PQsocket(pg_.get()), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool PgConnection::Reusable() const {
  return !broken_ && pg_ && PQstatus(pg_.get()) == CONNECTION_OK && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE;
}

CancelRequest PgConnection::Abandon() {
  broken_ = true;
  return CancelRequest(pg_ ? PQgetCancel(pg_.get()) : nullptr);
}

}  // namespace lexgraph::db
