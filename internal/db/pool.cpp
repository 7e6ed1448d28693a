#include "internal/db/pool.hpp"

#include <poll.h>
#include <postgresql/libpq-fe.h>

#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/platform/core/asio.hpp"

namespace lexgraph::db {
namespace {

const char kNoRowsTag = 'n';
const char kUniqueViolationTag = 'u';

void noticeSink(void*, const PGresult*) {}

// libpq's text may span lines and ends with a newline; the service reports one line.
std::string oneLine(std::string_view s) {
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

Error connError(PGconn* pg) { return Error(oneLine(pg ? PQerrorMessage(pg) : "out of memory")); }

Error resultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!msg) return Error(oneLine(PQresultErrorMessage(r)));
  bool unique = state && std::string_view(state) == "23505";
  return Error(fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", oneLine(msg), state ? state : "?????"),
               unique ? &kUniqueViolationTag : nullptr);
}

bool isKeyValueSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The pool size is ours: drop pool_* settings before libpq sees them (it rejects them).
std::string stripPoolParams(std::string_view url) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, q));
    std::string_view query = url.substr(q + 1);
    char sep = '?';
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      if (!part.starts_with("pool_")) {
        out.push_back(sep);
        out.append(part);
        sep = '&';
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return out;
  }
  // key = value pairs; values may be single-quoted with backslash escapes.
  std::string out;
  std::size_t i = 0;
  while (i < url.size()) {
    std::size_t start = i;
    while (i < url.size() && isKeyValueSeparator(url[i])) ++i;
    std::size_t keyStart = i;
    while (i < url.size() && url[i] != '=' && !isKeyValueSeparator(url[i])) ++i;
    std::string_view key = url.substr(keyStart, i - keyStart);
    while (i < url.size() && isKeyValueSeparator(url[i])) ++i;
    if (i < url.size() && url[i] == '=') {
      ++i;
      while (i < url.size() && isKeyValueSeparator(url[i])) ++i;
      if (i < url.size() && url[i] == '\'') {
        ++i;
        while (i < url.size() && url[i] != '\'') i += (url[i] == '\\' && i + 1 < url.size()) ? 2 : 1;
        if (i < url.size()) ++i;
      } else {
        while (i < url.size() && !isKeyValueSeparator(url[i])) i += (url[i] == '\\' && i + 1 < url.size()) ? 2 : 1;
      }
    }
    if (!key.starts_with("pool_")) out.append(url.substr(start, i - start));
    if (i == start) ++i;  // never stall on malformed input; libpq reports it
  }
  return out;
}

}  // namespace

Error ErrNoRows() { return Error("no rows in result set", &kNoRowsTag); }
bool IsNoRows(const Error& err) { return Is(err, &kNoRowsTag); }
bool IsUniqueViolation(const Error& err) { return Is(err, &kUniqueViolationTag); }

struct Conn {
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> pg;
  asio::posix::stream_descriptor sock;
  struct SvHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, SvHash, std::equal_to<>> prepared;
  bool broken = false;

  explicit Conn(asio::any_io_executor ex) : sock(std::move(ex)) {}
  ~Conn() { detach(); }

  // Asio watches libpq's socket but must never close it.
  void detach() {
    if (sock.is_open()) {
      boost::system::error_code ec;
      sock.cancel(ec);
      (void)sock.release();
    }
  }
  void attach() {
    detach();
    int fd = PQsocket(pg.get());
    boost::system::error_code ec;
    if (fd >= 0) sock.assign(fd, ec);  // a failed assign shows as a failed wait

  }

  // True when the connection can serve a statement: an idle socket with data waiting
  // means the server spoke unasked (usually to say it is going away).
  bool healthy() {
    if (broken || !pg || PQstatus(pg.get()) != CONNECTION_OK) return false;
    pollfd p{PQsocket(pg.get()), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // The server may be mid-statement when a request gives up: ask it to stop, off-thread
  // because PQcancel blocks, and never reuse this connection.
  void abandon() {
    broken = true;
    if (PGcancel* c = PQgetCancel(pg.get())) {
      std::thread([c] {
        char buf[256];
        PQcancel(c, buf, sizeof buf);
        PQfreeCancel(c);
      }).detach();
    }
  }
};

namespace {

// Waits for the socket to be ready, ending early when ctx is cancelled.
Task<Status> waitSocket(Conn& c, const Ctx& ctx, asio::posix::descriptor_base::wait_type type) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto sub = ctx.OnCancel([&c] {
    boost::system::error_code ec;
    c.sock.cancel(ec);
  });
  boost::system::error_code ec;
  co_await c.sock.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (ec) co_return Fail(Error(ec.message()));
  co_return Status{};
}

Task<Result<std::unique_ptr<Conn>>> openConn(asio::any_io_executor ex, const std::string& conninfo, Ctx ctx) {
  auto c = std::make_unique<Conn>(ex);
  c->pg.reset(PQconnectStart(conninfo.c_str()));
  if (!c->pg || PQstatus(c->pg.get()) == CONNECTION_BAD) co_return Fail(connError(c->pg.get()));
  PQsetNoticeReceiver(c->pg.get(), noticeSink, nullptr);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) co_return Fail(connError(c->pg.get()));
    // libpq may switch sockets between steps (several addresses), so re-read it each time.
    c->attach();
    auto w = co_await waitSocket(*c, ctx, st == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                                      : asio::posix::descriptor_base::wait_write);
    if (!w) co_return Fail(w.error());
    st = PQconnectPoll(c->pg.get());
  }
  if (PQsetnonblocking(c->pg.get(), 1) != 0) co_return Fail(connError(c->pg.get()));
  c->attach();
  co_return c;
}

// Sends what libpq has buffered, then collects every result up to the final null.
// Returns the last result, or the first error result.
Task<Result<Rows>> drain(Conn& c, const Ctx& ctx) {
  PGconn* pg = c.pg.get();
  for (;;) {
    int f = PQflush(pg);
    if (f < 0) co_return Fail(connError(pg));
    if (f == 0) break;
    auto w = co_await waitSocket(c, ctx, asio::posix::descriptor_base::wait_write);
    if (!w) co_return Fail(w.error());
    if (!PQconsumeInput(pg)) co_return Fail(connError(pg));
  }
  std::optional<Rows> last;
  std::optional<Error> err;
  for (;;) {
    while (PQisBusy(pg)) {
      auto w = co_await waitSocket(c, ctx, asio::posix::descriptor_base::wait_read);
      if (!w) co_return Fail(w.error());
      if (!PQconsumeInput(pg)) co_return Fail(connError(pg));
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
  if (!last) co_return Fail(connError(pg));
  co_return *last;
}

Task<Result<Rows>> execPrepared(Conn& c, const Ctx& ctx, std::string_view sql, const Params& params) {
  PGconn* pg = c.pg.get();
  auto it = c.prepared.find(sql);
  if (it == c.prepared.end()) {
    std::string name = fmt::format("lg{}", c.prepared.size() + 1);
    std::string text(sql);
    if (!PQsendPrepare(pg, name.c_str(), text.c_str(), static_cast<int>(params.size()),
                       reinterpret_cast<const Oid*>(params.types().data()))) {
      co_return Fail(connError(pg));
    }
    auto r = co_await drain(c, ctx);
    if (!r) co_return Fail(r.error());
    it = c.prepared.emplace(std::move(text), std::move(name)).first;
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
    co_return Fail(connError(pg));
  }
  co_return co_await drain(c, ctx);
}

}  // namespace

struct Pool::Impl {
  asio::any_io_executor ex;
  std::string conninfo;

  // A request parked until a connection (or the right to open one) is handed to it.
  struct Waiter {
    std::shared_ptr<asio::steady_timer> timer;
    asio::any_io_executor ex;
    bool granted = false;
    std::unique_ptr<Conn> conn;  // null with granted: open a new connection
  };

  mutable std::mutex mu;
  std::deque<std::unique_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  int open = 0;  // idle + leased + being opened
  bool closed = false;

  // Called with mu held: hands conn (or a free slot) to the first waiter.
  bool handToWaiter(std::unique_ptr<Conn>& conn) {
    if (waiters.empty()) return false;
    auto w = std::move(waiters.front());
    waiters.pop_front();
    w->granted = true;
    w->conn = std::move(conn);
    if (!w->conn) ++open;
    asio::post(w->ex, [t = w->timer] { t->cancel(); });
    return true;
  }

  void release(std::unique_ptr<Conn> conn) {
    std::unique_ptr<Conn> doomed;
    std::lock_guard lock(mu);
    if (conn->broken || PQstatus(conn->pg.get()) != CONNECTION_OK ||
        PQtransactionStatus(conn->pg.get()) != PQTRANS_IDLE || closed) {
      doomed = std::move(conn);
      --open;
      std::unique_ptr<Conn> none;
      if (!closed) handToWaiter(none);  // a closing pool opens nothing new
      return;
    }
    if (!handToWaiter(conn)) idle.push_back(std::move(conn));
  }
};

// A borrowed connection; goes back to the pool (or is closed when broken) on destruction.
class Lease {
 public:
  Lease(Pool::Impl* p, std::unique_ptr<Conn> c) : p_(p), c_(std::move(c)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (c_) p_->release(std::move(c_));
  }
  Conn& operator*() { return *c_; }

 private:
  Pool::Impl* p_;
  std::unique_ptr<Conn> c_;
};

namespace {

Task<Result<Lease>> acquire(Pool::Impl& p, Ctx ctx) {
  std::shared_ptr<Pool::Impl::Waiter> me;
  {
    std::unique_lock lock(p.mu);
    if (p.closed) co_return Fail("closed pool");
    while (!p.idle.empty()) {
      auto c = std::move(p.idle.back());  // most recently used: warmest, least likely stale
      p.idle.pop_back();
      if (c->healthy()) co_return Lease(&p, std::move(c));
      --p.open;
      lock.unlock();
      c.reset();
      lock.lock();
    }
    if (p.open >= kMaxConns) {
      auto ex = co_await asio::this_coro::executor;
      me = std::make_shared<Pool::Impl::Waiter>();
      me->ex = ex;
      me->timer = std::make_shared<asio::steady_timer>(ex);
      p.waiters.push_back(me);
    } else {
      ++p.open;
    }
  }
  if (me) {
    auto sub = ctx.OnCancel([t = me->timer] { t->cancel(); });
    boost::system::error_code ec;
    while (true) {
      // A hand-off cancels this wait; the period only bounds a wake-up that raced ahead of
      // the wait on an executor that is not a strand.
      me->timer->expires_after(std::chrono::milliseconds(100));
      co_await me->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::unique_lock lock(p.mu);
      if (me->granted) break;
      if (ctx.Done() || p.closed) {
        std::erase(p.waiters, me);
        co_return Fail(ctx.Done() ? ctx.Err() : Error("closed pool"));
      }
    }
    if (me->conn) {
      if (ctx.Done()) {
        Lease giveBack(&p, std::move(me->conn));
        co_return Fail(ctx.Err());
      }
      if (me->conn->healthy()) co_return Lease(&p, std::move(me->conn));
      me->conn.reset();  // stale: keep its slot and open a fresh connection in it
    } else if (ctx.Done()) {
      std::unique_ptr<Conn> none;
      std::lock_guard lock(p.mu);
      --p.open;
      p.handToWaiter(none);
      co_return Fail(ctx.Err());
    }
  }
  auto ex = p.ex;
  auto conn = co_await openConn(ex, p.conninfo, ctx);
  if (!conn) {
    std::unique_ptr<Conn> none;
    std::lock_guard lock(p.mu);
    --p.open;
    p.handToWaiter(none);
    co_return Fail(conn.error());
  }
  co_return Lease(&p, std::move(*conn));
}

}  // namespace

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

int Pool::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

Task<Result<Rows>> Pool::Query(Ctx ctx, std::string_view sql, Params params) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto lease = co_await acquire(*impl_, ctx);
  if (!lease) co_return Fail(lease.error());
  auto r = co_await execPrepared(**lease, ctx, sql, params);
  if (!r && (ctx.Done() || PQstatus((**lease).pg.get()) != CONNECTION_OK)) {
    if (ctx.Done()) (**lease).abandon();
    (**lease).broken = true;
  }
  co_return r;
}

Task<Result<Rows>> Pool::QueryRow(Ctx ctx, std::string_view sql, Params params) {
  auto r = co_await Query(std::move(ctx), sql, std::move(params));
  if (r && r->size() == 0) co_return Fail(ErrNoRows());
  co_return r;
}

Task<Status> Pool::Ping(Ctx ctx) {
  auto lease = co_await acquire(*impl_, ctx);
  if (!lease) co_return Fail(lease.error());
  Conn& c = **lease;
  if (!PQsendQuery(c.pg.get(), "")) co_return Fail(connError(c.pg.get()));
  auto r = co_await drain(c, ctx);
  if (!r) {
    if (ctx.Done()) c.abandon();
    c.broken = true;
    co_return Fail(r.error());
  }
  co_return Status{};
}

Task<void> Pool::Close() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      impl_->closed = true;
      impl_->open -= static_cast<int>(impl_->idle.size());
      impl_->idle.clear();
      if (impl_->open == 0) break;
      for (auto& w : impl_->waiters) asio::post(w->ex, [t = w->timer] { t->cancel(); });
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Task<Result<std::shared_ptr<Pool>>> Connect(Ctx ctx, std::string url) {
  std::string conninfo = stripPoolParams(url);
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (!opts) {
    std::string msg = errmsg ? oneLine(errmsg) : "out of memory";
    PQfreemem(errmsg);
    co_return Fail(msg);
  }
  PQconninfoFree(opts);

  auto impl = std::make_unique<Pool::Impl>();
  impl->ex = co_await asio::this_coro::executor;
  impl->conninfo = std::move(conninfo);
  auto pool = std::make_shared<Pool>(std::move(impl));

  // The ping gets 5 seconds, and also ends when the caller's context does.
  Ctx pingCtx;
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(5));
  deadline.async_wait([pingCtx](boost::system::error_code ec) {
    if (!ec) pingCtx.Cancel(std::string(Ctx::kDeadlineExceeded));
  });
  auto parentSub = ctx.OnCancel([pingCtx, ctx] { pingCtx.Cancel(ctx.Reason()); });
  auto ping = co_await pool->Ping(pingCtx);
  deadline.cancel();
  if (!ping) {
    co_await pool->Close();
    co_return Fail(ping.error());
  }
  co_return pool;
}

}  // namespace lexgraph::db
