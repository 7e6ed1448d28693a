#include "internal/db/pg_connection.hpp"

#include <poll.h>
#include <postgresql/libpq-fe.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/db/errors.hpp"

namespace lexgraph::db {
namespace {

const char kNoRowsTag = 'n';
const char kUniqueViolationTag = 'u';

void noticeSink(void*, const PGresult*) {}

Error resultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!msg) return Error(OneLine(PQresultErrorMessage(r)));
  bool unique = state && std::string_view(state) == "23505";
  return Error(fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", OneLine(msg), state ? state : "?????"),
               unique ? &kUniqueViolationTag : nullptr);
}

}  // namespace

Error ErrNoRows() { return Error("no rows in result set", &kNoRowsTag); }
bool IsNoRows(const Error& err) { return Is(err, &kNoRowsTag); }
bool IsUniqueViolation(const Error& err) { return Is(err, &kUniqueViolationTag); }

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

Error PgConnection::connError() const { return Error(OneLine(pg_ ? PQerrorMessage(pg_.get()) : "out of memory")); }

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

Task<Status> PgConnection::waitSocket(Ctx ctx, asio::posix::descriptor_base::wait_type type) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto sub = ctx.OnCancel([this] {
    boost::system::error_code ec;
    sock_.cancel(ec);
  });
  boost::system::error_code ec;
  co_await sock_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (ec) co_return Fail(Error(ec.message()));
  co_return Status{};
}

Task<Status> PgConnection::Open(std::string conninfo, Ctx ctx) {
  pg_.reset(PQconnectStart(conninfo.c_str()));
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

// Sends what libpq has buffered, then collects every result up to the final null.
// Returns the last result, or the first error result.
Task<Result<Rows>> PgConnection::collect(Ctx ctx) {
  PGconn* pg = pg_.get();
  for (;;) {
    int f = PQflush(pg);
    if (f < 0) co_return Fail(connError());
    if (f == 0) break;
    auto w = co_await waitSocket(ctx, asio::posix::descriptor_base::wait_write);
    if (!w) co_return Fail(w.error());
    if (!PQconsumeInput(pg)) co_return Fail(connError());
  }
  std::optional<Rows> last;
  std::optional<Error> err;
  for (;;) {
    while (PQisBusy(pg)) {
      auto w = co_await waitSocket(ctx, asio::posix::descriptor_base::wait_read);
      if (!w) co_return Fail(w.error());
      if (!PQconsumeInput(pg)) co_return Fail(connError());
    }
    PGresult* r = PQgetResult(pg);
    if (!r) break;
    Rows rows(r);
    auto st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!err) err = resultError(r);
    } else {
      last = std::move(rows);
    }
  }
  if (err) co_return Fail(*err);
  if (!last) co_return Fail(connError());
  co_return *last;
}

Task<Result<Rows>> PgConnection::Execute(Ctx ctx, Statement sql, Params params) {
  PGconn* pg = pg_.get();
  auto it = prepared_.find(sql.Text());
  if (it == prepared_.end()) {
    std::string name = fmt::format("lg{}", prepared_.size() + 1);
    std::string text(sql.Text());  // libpq wants it NUL-terminated
    if (!PQsendPrepare(pg, name.c_str(), text.c_str(), static_cast<int>(params.size()),
                       reinterpret_cast<const Oid*>(params.types().data()))) {
      broken_ = PQstatus(pg) != CONNECTION_OK;
      co_return Fail(connError());
    }
    auto r = co_await collect(ctx);
    if (!r) {
      broken_ = broken_ || PQstatus(pg) != CONNECTION_OK;
      co_return Fail(r.error());
    }
    it = prepared_.emplace(sql.Text(), std::move(name)).first;
  }
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size(), 1);
  for (std::size_t i = 0; i < params.size(); ++i) {
    values[i] = params.nulls()[i] ? nullptr : params.values()[i].data();
    lengths[i] = static_cast<int>(params.values()[i].size());
  }
  if (!PQsendQueryPrepared(pg, it->second.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                           formats.data(), 1)) {
    broken_ = PQstatus(pg) != CONNECTION_OK;
    co_return Fail(connError());
  }
  auto r = co_await collect(ctx);
  if (!r) broken_ = broken_ || PQstatus(pg) != CONNECTION_OK;
  co_return r;
}

Task<Status> PgConnection::Ping(Ctx ctx) {
  if (!PQsendQuery(pg_.get(), "")) {
    broken_ = true;
    co_return Fail(connError());
  }
  auto r = co_await collect(ctx);
  if (!r) {
    broken_ = true;
    co_return Fail(r.error());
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
