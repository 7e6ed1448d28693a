#include "internal/db/pool.hpp"

#include <postgresql/libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/db/conninfo.hpp"
#include "internal/db/pg_connection.hpp"
#include "internal/platform/core/asio.hpp"
#include "internal/platform/core/parked.hpp"

namespace lexgraph::db {
namespace {

// Sends cancel requests one after another on a thread of its own, started on the first.
// PQcancel blocks until the server answers, which takes minutes when it cannot be reached,
// so closing waits for the queue only so long (see Pool::Close).
class CancelWorker {
 public:
  CancelWorker() = default;
  CancelWorker(const CancelWorker&) = delete;
  CancelWorker& operator=(const CancelWorker&) = delete;
  ~CancelWorker() {
    Stop(nullptr);
    Release();
  }

  void Submit(CancelRequest req) {
    if (!req) return;
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;  // nothing runs once the pool has closed
    state_->queue.push_back(std::move(req));
    if (!thread_.joinable()) thread_ = std::thread(run, state_);
    state_->cv.notify_one();
  }

  // Sends what is queued, then stops and calls drained on the worker thread. False when no
  // worker runs (then drained is never called).
  bool Stop(std::function<void()> drained) {
    {
      std::lock_guard lock(state_->mu);
      bool running = !state_->stopping && thread_.joinable();
      state_->stopping = true;
      if (!running) return false;
      state_->drained = std::move(drained);
    }
    state_->cv.notify_all();
    return true;
  }

  // After Stop: joins a worker that has drained its queue. One still stuck in a cancel
  // (the server unreachable) drops the rest and is left to end by itself; it holds only
  // its own state.
  void Release() {
    if (!thread_.joinable()) return;
    bool drained = false;
    {
      std::lock_guard lock(state_->mu);
      drained = state_->drained_all;
      state_->queue.clear();
    }
    if (drained) {
      thread_.join();
      return;
    }
    {
      // The pool, and the executor the callback would post to, may be gone by then.
      std::lock_guard lock(state_->mu);
      state_->drained = nullptr;
    }
    thread_.detach();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<CancelRequest> queue;
    bool stopping = false;
    bool drained_all = false;
    std::function<void()> drained;
  };

  static void run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mu);
    for (;;) {
      state->cv.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
      if (state->queue.empty()) break;
      auto req = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      SendCancel(std::move(req));
      lock.lock();
    }
    state->drained_all = true;
    auto drained = std::move(state->drained);
    lock.unlock();
    if (drained) drained();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// The right to hold one open connection. It gives itself back when destroyed: to the first
// waiter, or to the count of free places. Never destroy one with the pool's lock held.
class Slot {
 public:
  explicit Slot(Pool::Core* core) : core_(core) {}
  Slot(Slot&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot();

 private:
  Pool::Core* core_;
};

// A connection with the slot it occupies. The slot is declared first so that it is given
// back only after the connection has closed: the server never sees more than the maximum.
struct Conn {
  Conn(Slot s, const asio::any_io_executor& ex) : slot(std::move(s)), pg(ex) {}
  Slot slot;
  PgConnection pg;
};

// A request parked until a connection, or a slot to open one in, is handed to it.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : parked(std::make_shared<Parked>(ex)) {}
  std::shared_ptr<Parked> parked;
  // Set with the pool's lock held.
  bool granted = false;
  std::unique_ptr<Conn> conn;
  std::optional<Slot> slot;
};

// A borrowed connection; goes back to the pool (or is closed when it cannot serve again)
// on destruction.
class Lease {
 public:
  Lease(Pool::Core& core, std::unique_ptr<Conn> c) : core_(&core), c_(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  PgConnection& operator*() { return c_->pg; }

 private:
  Pool::Core* core_;
  std::unique_ptr<Conn> c_;
};

}  // namespace

// How long Connect's ping, and Close's wait for queued cancels, may take.
constexpr std::chrono::seconds kPingLimit{5};

struct Pool::Core {
  Core(std::string info, int max) : conninfo(std::move(info)), maxConns(max) {}

  const std::string conninfo;
  const int maxConns;

  mutable std::mutex mu;
  int open = 0;  // slots held: connections idle, leased or being opened
  bool closed = false;
  std::vector<std::unique_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::vector<std::shared_ptr<Parked>> closers;  // Close() calls waiting for the last slot
  bool cancelsStopped = false;                   // the first Close() sees to the cancels
  CancelWorker cancels;

  // Copies of the counts above for Snapshot, stored with mu held.
  std::atomic<int> openSeen{0};
  std::atomic<int> idleSeen{0};
  std::atomic<int> waitingSeen{0};
  std::atomic<std::uint64_t> droppedBroken{0};

  void publish() {
    openSeen.store(open, std::memory_order_relaxed);
    idleSeen.store(static_cast<int>(idle.size()), std::memory_order_relaxed);
    waitingSeen.store(static_cast<int>(waiters.size()), std::memory_order_relaxed);
  }
  void dropBroken() { droppedBroken.fetch_add(1, std::memory_order_relaxed); }

  // With mu held: hands conn, or a new slot when conn is null, to the first waiter, and
  // returns that waiter. The caller keeps it until the lock is released: should its
  // coroutine be gone, the waiter's end gives the slot back, which takes the lock.
  std::shared_ptr<Waiter> handOn(std::unique_ptr<Conn>& conn) {
    if (waiters.empty()) return nullptr;
    auto w = std::move(waiters.front());
    waiters.pop_front();
    publish();
    w->granted = true;
    if (conn) {
      w->conn = std::move(conn);
    } else {
      w->slot.emplace(this);
    }
    Parked::Wake(w->parked);
    return w;
  }

  // A slot ended: its place goes to the first waiter, or back to the free count.
  void vacate() {
    std::shared_ptr<Waiter> woken;  // released after the lock
    std::lock_guard lock(mu);
    std::unique_ptr<Conn> none;
    if (!closed) {
      woken = handOn(none);
      if (woken) return;  // the place stays taken, by the waiter now
    }
    --open;
    publish();
    if (open == 0) {
      for (auto& c : closers) Parked::Wake(c);
    }
  }

  void release(std::unique_ptr<Conn> conn) {
    std::unique_ptr<Conn> doomed;   // closed after the lock is released
    std::shared_ptr<Waiter> woken;  // likewise
    std::lock_guard lock(mu);
    if (closed || !conn->pg.Reusable()) {
      if (!closed) dropBroken();
      doomed = std::move(conn);
      return;
    }
    woken = handOn(conn);
    if (!woken) {
      idle.push_back(std::move(conn));
      publish();
    }
  }

  Task<Result<Lease>> acquire(Ctx ctx);
  Task<Result<Lease>> openIn(Slot slot, Ctx ctx);
  Task<void> close(std::chrono::steady_clock::duration cancelWait);
};

namespace {

Slot::~Slot() {
  if (core_) core_->vacate();
}

Lease::~Lease() {
  if (c_) core_->release(std::move(c_));
}

// libpq's verdict on the text, before anything connects.
Status checkConninfo(const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (!opts) {
    std::string msg = errmsg ? OneLine(errmsg) : "out of memory";
    PQfreemem(errmsg);
    return Fail(msg);
  }
  PQconninfoFree(opts);
  return {};
}

}  // namespace

Task<Result<Lease>> Pool::Core::openIn(Slot slot, Ctx ctx) {
  // On failure the connection goes, and its slot with it, to the next waiter.
  auto conn = std::make_unique<Conn>(std::move(slot), co_await asio::this_coro::executor);
  auto ok = co_await conn->pg.Open(conninfo, ctx);
  if (!ok) co_return Fail(ok.error());
  co_return Lease(*this, std::move(conn));
}

Task<Result<Lease>> Pool::Core::acquire(Ctx ctx) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto callerEx = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> me;
  {
    std::vector<std::unique_ptr<Conn>> stale;  // closed after the lock is released
    std::lock_guard lock(mu);
    if (closed) co_return Fail(ErrConnection("closed pool"));
    while (!idle.empty()) {
      auto c = std::move(idle.back());  // most recently used: warmest, least likely stale
      idle.pop_back();
      if (c->pg.Healthy()) {
        publish();
        co_return Lease(*this, std::move(c));
      }
      dropBroken();
      stale.push_back(std::move(c));
    }
    if (open < maxConns) {
      ++open;
    } else {
      me = std::make_shared<Waiter>(callerEx);
      waiters.push_back(me);
    }
    publish();
  }
  if (!me) co_return co_await openIn(Slot(this), ctx);

  std::unique_ptr<Conn> conn;
  std::optional<Slot> slot;
  for (;;) {
    {
      auto sub = ctx.OnCancel([parked = me->parked] { parked->WakeHere(); });
      co_await me->parked->Wait();
    }
    std::lock_guard lock(mu);
    if (me->granted) {
      conn = std::move(me->conn);
      if (me->slot) slot.emplace(std::move(*me->slot));
      break;
    }
    if (ctx.Done() || closed) {
      std::erase(waiters, me);
      publish();
      co_return Fail(ctx.Done() ? ctx.Err() : ErrConnection("closed pool"));
    }
  }
  if (conn) {
    if (ctx.Done()) {
      Lease handOn(*this, std::move(conn));
      co_return Fail(ctx.Err());
    }
    if (conn->pg.Healthy()) co_return Lease(*this, std::move(conn));
    // It went stale while idle: open a fresh connection in its slot.
    dropBroken();
    slot.emplace(std::move(conn->slot));
    conn.reset();
  }
  if (ctx.Done()) co_return Fail(ctx.Err());  // the slot goes on to the next waiter
  co_return co_await openIn(std::move(*slot), ctx);
}

Pool::Pool(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Pool::~Pool() {
  assert(core_->closed && core_->open == 0 && "close the pool before destroying it");
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(core_->mu);
    idle.swap(core_->idle);
  }
}

int Pool::OpenConnections() const {
  std::lock_guard lock(core_->mu);
  return core_->open;
}

Pool::Stats Pool::Snapshot() const {
  const int open = core_->openSeen.load(std::memory_order_relaxed);
  const int idle = core_->idleSeen.load(std::memory_order_relaxed);
  return {.open = open,
          .inUse = std::max(open - idle, 0),  // the two are read apart
          .waiting = core_->waitingSeen.load(std::memory_order_relaxed),
          .droppedBroken = core_->droppedBroken.load(std::memory_order_relaxed)};
}

Task<Result<Rows>> Pool::Query(Ctx ctx, Statement sql, Params params) {
  std::vector<db::Query> one;
  one.push_back(db::Query{sql, std::move(params)});
  auto batch = co_await QueryBatch(std::move(ctx), std::move(one));
  if (!batch) co_return Fail(batch.error());
  co_return std::move(batch->front());
}

Task<Result<std::vector<Result<Rows>>>> Pool::QueryBatch(Ctx ctx, std::vector<db::Query> queries) {
  auto lease = co_await core_->acquire(ctx);
  if (!lease) co_return Fail(lease.error());
  auto results = co_await (**lease).Run(ctx, std::move(queries));
  // The server may still be working on what was cut short: ask it to stop.
  if (ctx.Done() && std::ranges::any_of(results, [](const Result<Rows>& r) { return !r; })) {
    core_->cancels.Submit((**lease).Abandon());
  }
  co_return results;
}

Task<Result<Rows>> Pool::QueryRow(Ctx ctx, Statement sql, Params params) {
  auto rows = co_await Query(std::move(ctx), sql, std::move(params));
  if (rows && rows->size() == 0) co_return Fail(ErrNoRows());
  co_return rows;
}

Task<Status> Pool::Ping(Ctx ctx) {
  auto lease = co_await core_->acquire(ctx);
  if (!lease) co_return Fail(lease.error());
  auto ok = co_await (**lease).Ping(ctx);
  if (!ok && ctx.Done()) core_->cancels.Submit((**lease).Abandon());
  co_return ok;
}

Task<void> Pool::Close() { return core_->close(kPingLimit); }

Task<void> Pool::Core::close(std::chrono::steady_clock::duration cancelWait) {
  auto closerEx = co_await asio::this_coro::executor;
  auto lastSlot = std::make_shared<Parked>(closerEx);
  std::vector<std::unique_ptr<Conn>> wasIdle;
  std::deque<std::shared_ptr<Waiter>> waiting;
  bool stopCancels = false;
  {
    std::lock_guard lock(mu);
    closed = true;
    closers.push_back(lastSlot);
    wasIdle.swap(idle);
    waiting.swap(waiters);
    publish();
    stopCancels = !std::exchange(cancelsStopped, true);
  }
  for (auto& w : waiting) Parked::Wake(w->parked);  // each finds the pool closed
  wasIdle.clear();
  bool inUse = false;
  {
    std::lock_guard lock(mu);
    inUse = open > 0;
  }
  if (inUse) co_await lastSlot->Wait();  // the last lease to come back wakes us
  if (!stopCancels) co_return;

  // Cancels still queued are sent first, but no longer than cancelWait.
  auto drained = std::make_shared<Parked>(closerEx);
  if (cancels.Stop([drained] { Parked::Wake(drained); })) {
    co_await drained->Wait(Parked::Clock::now() + cancelWait);
  }
  cancels.Release();
}

Result<std::shared_ptr<Pool>> Open(std::string_view url, PoolOptions opts) {
  std::string conninfo = StripPoolParams(url);
  if (auto valid = checkConninfo(conninfo); !valid) return Fail(valid.error());
  return std::make_shared<Pool>(
      std::make_unique<Pool::Core>(std::move(conninfo), std::clamp(opts.maxConns, 1, kMaxConns)));
}

Task<Result<std::shared_ptr<Pool>>> Connect(Ctx ctx, std::string url, PoolOptions opts) {
  auto opened = Open(url, opts);
  if (!opened) co_return Fail(opened.error());
  auto pool = std::move(*opened);

  auto ex = co_await asio::this_coro::executor;

  // The ping gets 5 seconds, and also ends when the caller's context does.
  Ctx pingCtx;
  asio::steady_timer deadline(ex, kPingLimit);
  deadline.async_wait([pingCtx](boost::system::error_code ec) {
    if (!ec) pingCtx.Cancel(std::string(Ctx::kDeadlineExceeded));
  });
  auto parentSub = ctx.OnCancel([pingCtx, ctx] { pingCtx.Cancel(ctx.Reason()); });
  auto ping = co_await pool->Ping(pingCtx);
  deadline.cancel();
  if (!ping) {
    // Nothing waits for a cancel here: a ping that failed found no server to hear it.
    co_await pool->core_->close(std::chrono::seconds(0));
    co_return Fail(ping.error());
  }
  co_return pool;
}

}  // namespace lexgraph::db
