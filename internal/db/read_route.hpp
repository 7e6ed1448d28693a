#pragma once
// Reads from a hot standby: questions, searches and unit lookups go to the standby while it
// answers and keeps up with the primary, and to the primary otherwise. Writes never come
// here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/db/errors.hpp"
#include "internal/db/pool.hpp"
#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/task.hpp"

namespace lexgraph::db {

using LagClock = std::chrono::steady_clock;

// How far a standby is behind, from the primary's WAL positions seen over the last seconds:
// the standby is as old as the newest of them it has replayed. The replay time of the last
// commit would not do: on a primary with nothing to write it grows while the standby is
// fully caught up.
class LagGauge {
 public:
  // Positions older than keep are forgotten, except the newest.
  explicit LagGauge(LagClock::duration keep) : keep_(keep) {}

  // The primary's position at `at`; taken before asking, so that the lag is never
  // underestimated.
  void SawPrimary(LagClock::time_point at, std::uint64_t position);
  // The lag of a standby that has replayed up to `replayed`; nullopt while no position of
  // the primary is known. A standby that has replayed the newest position is not behind,
  // however old that position is: the primary has written nothing since, as far as anyone
  // knows. One behind every kept position is at least as old as the oldest.
  std::optional<LagClock::duration> Behind(LagClock::time_point now, std::uint64_t replayed) const;

 private:
  LagClock::duration keep_;
  std::deque<std::pair<LagClock::time_point, std::uint64_t>> seen_;  // oldest first
};

struct ReadRouteOptions {
  LagClock::duration every = std::chrono::seconds(1);  // between checks
  // Further behind than this, reads leave the standby; they come back once it is within
  // rejoinLag. Positions are sampled once per check, so a standby just behind a busy
  // primary reads as about one interval behind: rejoinLag must exceed `every`.
  LagClock::duration maxLag = std::chrono::seconds(5);
  LagClock::duration rejoinLag = std::chrono::seconds(2);
  // Each change of where reads go, with the reason.
  std::function<void(std::string_view)> log;
};

// Where reads go: judged by the checks, read by every request.
class ReadChoice {
 public:
  explicit ReadChoice(ReadRouteOptions opts) : opts_(std::move(opts)) {}

  bool Standby() const { return standby_.load(std::memory_order_relaxed); }
  // One check's finding: how far the standby is behind, or why it cannot serve. Called by
  // one party at a time.
  void Judge(const Result<LagClock::duration>& behind);
  // A read on the standby lost its connection: reads go to the primary until a check
  // finds the standby well.
  void Distrust(const Error& why);

 private:
  void log(const std::string& line) const;

  ReadRouteOptions opts_;
  std::atomic<bool> standby_{false};
  bool judged_ = false;
};

// read(true) reads on the standby, read(false) on the primary. On the standby first when
// the choice says so, and again on the primary when that fails for any reason but the
// caller's end: no rows included, since what was just written may not have reached the
// standby yet, and a statement's own error costs one more try. A lost connection sends
// the next reads to the primary at once.
template <class Read>
Task<typename std::invoke_result_t<Read&, bool>::value_type> ReadFrom(ReadChoice& choice, Ctx ctx, Read read) {
  if (!choice.Standby()) co_return co_await read(false);
  auto got = co_await read(true);
  if (got || ctx.Done()) co_return got;
  if (IsConnectionFailure(got.error())) choice.Distrust(got.error());
  co_return co_await read(false);
}

class ReadRoute {
 public:
  struct Pools {
    std::shared_ptr<Pool> primary;  // the requests' pool on the primary; not closed here
    std::shared_ptr<Pool> standby;  // the requests' pool on the standby
    // One connection each, for the checks alone, so that they never wait behind requests.
    std::shared_ptr<Pool> primaryCheck, standbyCheck;
  };
  // The checks run on ex, a loop with one thread (or a strand).
  ReadRoute(const boost::asio::any_io_executor& ex, Pools pools, ReadRouteOptions opts);
  ~ReadRoute();
  ReadRoute(const ReadRoute&) = delete;
  ReadRoute& operator=(const ReadRoute&) = delete;

  Pool& Primary() const { return *pools_.primary; }
  Pool& Standby() const { return *pools_.standby; }
  const ReadChoice& Choice() const { return choice_; }

  // read(pool) runs the read on the pool it is given: the standby's or the primary's, as
  // ReadFrom chooses.
  template <class Read>
  Task<typename std::invoke_result_t<Read&, Pool&>::value_type> Run(Ctx ctx, Read read) {
    return ReadFrom(choice_, std::move(ctx), [this, read = std::move(read)](bool standby) mutable {
      return read(standby ? Standby() : Primary());
    });
  }

  // One check of both servers; where reads go follows from it. On the route's executor.
  Task<void> Check();
  // Checks every opts.every until Close; spawn it on the route's executor.
  Task<void> Watch();
  // Stops the checks and closes the pools the route opened; on the route's executor.
  Task<void> Close();

 private:
  struct Watcher;
  Task<Result<LagClock::duration>> measure(Ctx ctx);

  Pools pools_;
  ReadRouteOptions opts_;
  ReadChoice choice_;
  LagGauge gauge_;
  std::unique_ptr<Watcher> watcher_;
};

// Opens the standby's pools (the requests' one with the options of the primary's) and runs
// the first check, which asks both servers within 2 seconds each. A standby that cannot be
// reached is no error: the check logs it and reads go to the primary until one finds it
// well. Errors only for a connection string libpq cannot parse.
Task<Result<std::shared_ptr<ReadRoute>>> OpenReadRoute(std::shared_ptr<Pool> primary, std::string primaryURL,
                                                       std::string standbyURL, PoolOptions poolOpts,
                                                       ReadRouteOptions opts);

// A request's read: read(pool) runs the whole read on the pool given, the one the route
// picks (the primary again should that fail, see ReadFrom), or the primary without a route.
template <class Read>
Task<typename std::invoke_result_t<Read&, Pool&>::value_type> ReadOn(Pool& primary, ReadRoute* route, Ctx ctx,
                                                                     Read read) {
  if (route == nullptr) return read(primary);
  return route->Run(std::move(ctx), std::move(read));
}

}  // namespace lexgraph::db
