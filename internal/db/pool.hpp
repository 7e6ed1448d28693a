#pragma once
// The database pool: at most 10 non-blocking libpq connections, opened when first needed,
// handed to waiting requests first come first served, and dropped when broken.
//
// The strand rule: every coroutine that calls the pool runs on a strand (as each request
// does) or on an io_context with one thread. A waiting caller is woken by a handler posted
// to its own executor; the strand keeps that handler from running while the caller is
// still parking, and from racing with the caller's own steps.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/db/codec.hpp"
#include "internal/db/errors.hpp"
#include "internal/db/statement.hpp"
#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/task.hpp"

namespace lexgraph::db {

inline constexpr int kMaxConns = 10;

struct PoolOptions {
  // 1 to kMaxConns; connection settings cannot raise it, tests lower it.
  int maxConns = kMaxConns;
};

class Pool;

// Opens the pool described by a URL or key/value connection string and pings it within
// 5 seconds. Errors are libpq's own, unchanged.
Task<Result<std::shared_ptr<Pool>>> Connect(Ctx ctx, std::string url, PoolOptions opts = {});
// The same pool without the ping: it connects when first used. Fails only on a connection
// string libpq cannot parse.
Result<std::shared_ptr<Pool>> Open(std::string_view url, PoolOptions opts = {});

class Pool {
 public:
  struct Core;
  explicit Pool(std::unique_ptr<Core> core);
  // Close() must have completed: a lease still out would point at a dead pool. Debug
  // builds check it.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one statement and returns all its rows.
  Task<Result<Rows>> Query(Ctx ctx, Statement sql, Params params);
  // Runs the statements in one round trip on one connection, each in a transaction of its
  // own as if sent alone, and returns each one's rows or error in order. The error alone
  // when no connection could be had. Meant for reads: a write that follows a failing
  // statement in the batch still runs.
  Task<Result<std::vector<Result<Rows>>>> QueryBatch(Ctx ctx, std::vector<db::Query> queries);
  // Runs a single-row read: the no-rows error when the statement returned no row.
  Task<Result<Rows>> QueryRow(Ctx ctx, Statement sql, Params params);
  // Runs one round trip to the server.
  Task<Status> Ping(Ctx ctx);
  // Refuses new work and fails the waiters, waits until every connection in use is back,
  // and closes them all. Cancel requests still queued are sent first, but Close waits for
  // them no longer than 5 seconds: with the server unreachable one can block for minutes.
  Task<void> Close();

  // Connections open, in use or being opened.
  int OpenConnections() const;

  // For monitoring, read without the pool's lock: each count may be a moment old.
  struct Stats {
    int open = 0;     // idle, in use or being opened
    int inUse = 0;    // leased or being opened
    int waiting = 0;  // requests waiting for a connection
    std::uint64_t droppedBroken = 0;
  };
  Stats Snapshot() const;

 private:
  friend Task<Result<std::shared_ptr<Pool>>> Connect(Ctx ctx, std::string url, PoolOptions opts);
  std::unique_ptr<Core> core_;
};

}  // namespace lexgraph::db
