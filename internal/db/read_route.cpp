/*
 * Measures how far a hot standby trails the primary and decides where reads go. Each check first
 * asks the primary for its WAL position and records it, with the time asked, in a LagGauge. It
 * then asks the standby what it has replayed, and the gauge turns that into an age. ReadChoice
 * flips the shared atomic flag, using separate bounds for leaving and rejoining the standby, and
 * logs only changes. Watch repeats Check on a timer until Close cancels the timer and the running
 * check, waits for the loop to end, then closes the pools the route opened.
 */
#include "internal/db/read_route.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/db/codec.hpp"
#include "internal/platform/core/asio.hpp"
#include "internal/platform/core/deadline.hpp"
#include "internal/platform/core/parked.hpp"

namespace lexgraph::db {

void LagGauge::SawPrimary(LagClock::time_point at, std::uint64_t position) {
  seen_.emplace_back(at, position);
  while (seen_.size() > 1 && at - seen_.front().first > keep_) seen_.pop_front();
}

std::optional<LagClock::duration> LagGauge::Behind(LagClock::time_point now, std::uint64_t replayed) const {
  if (seen_.empty()) return std::nullopt;
  // Having replayed the newest known position means no lag, however long ago it was seen.
  if (replayed >= seen_.back().second) return LagClock::duration::zero();
  // The newest position the standby has replayed tells how old it is at most.
  auto newest = std::find_if(seen_.rbegin(), seen_.rend(), [&](const auto& s) { return s.second <= replayed; });
  // If the standby is behind every kept position, the oldest one's time gives a lower bound.
  const auto since = newest != seen_.rend() ? newest->first : seen_.front().first;
  return std::max(now - since, LagClock::duration::zero());
}

namespace {

std::string seconds(LagClock::duration d) { return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count()); }

}  // namespace

void ReadChoice::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

void ReadChoice::Judge(const Result<LagClock::duration>& behind) {
  const bool was = Standby();
  // The two bounds differ. With maxLag 5s and rejoinLag 2s, a standby 3s behind keeps reads if it
  // already had them but does not win them back.
  const bool fit = behind && *behind <= (was ? opts_.maxLag : opts_.rejoinLag);
  // The first call always logs, even though standby_ starts false and may stay false.
  const bool first = !std::exchange(judged_, true);
  if (fit == was && !first) return;
  standby_.store(fit, std::memory_order_relaxed);
  if (fit) {
    log("reads go to the standby (" + seconds(*behind) + " behind)");
  } else if (!behind) {
    log("reads go to the primary: " + behind.error().message());
  } else if (was || first) {
    log("reads go to the primary: the standby is " + seconds(*behind) + " behind, more than " + seconds(opts_.maxLag));
  }
}

void ReadChoice::Distrust(const Error& why) {
  // Only the call that actually turns the flag off logs, so many failing reads produce one line.
  if (standby_.exchange(false, std::memory_order_relaxed)) {
    log("reads go to the primary: a read on the standby failed: " + why.message());
  }
}

namespace {

// Each check's statements get this long; an unreachable standby must not hold up the next
// checks for minutes.
constexpr auto kCheckLimit = std::chrono::seconds(2);

constexpr Statement kPrimaryPosition = "SELECT (pg_current_wal_lsn() - '0/0'::pg_lsn)::bigint";
constexpr Statement kStandbyPosition = "SELECT pg_is_in_recovery(), (pg_last_wal_replay_lsn() - '0/0'::pg_lsn)::bigint";

}  // namespace

struct ReadRoute::Watcher {
  explicit Watcher(const asio::any_io_executor& ex) : timer(ex), ended(std::make_shared<Parked>(ex)) {}
  asio::steady_timer timer;
  Ctx ctx;  // ends the check in progress at Close
  bool stopping = false;
  bool running = false;
  std::shared_ptr<Parked> ended;
};

// choice_ moves from opts after opts_ has copied it; this relies on member declaration order.
// gauge_ must read opts_, not the moved-from opts.
ReadRoute::ReadRoute(const asio::any_io_executor& ex, Pools pools, ReadRouteOptions opts)
    : pools_(std::move(pools)),
      opts_(opts),
      choice_(std::move(opts)),
      // Enough to tell any lag up to the bound, and a little more.
      gauge_(opts_.maxLag + 3 * opts_.every),
      watcher_(std::make_unique<Watcher>(ex)) {}

ReadRoute::~ReadRoute() = default;

Task<Result<LagClock::duration>> ReadRoute::measure(Ctx ctx) {
  auto ex = co_await asio::this_coro::executor;
  {
    const auto asked = LagClock::now();
    Deadline limit(ex, kCheckLimit, ctx);
    // A primary that cannot be asked writes nothing new: the positions seen before still
    // tell how far behind the standby is.
    if (auto rows = co_await pools_.primaryCheck->QueryRow(limit.ctx(), kPrimaryPosition, {})) {
      RowReader r(*rows, 0);
      const auto position = r.Int8();
      // A failed query or a bad row records nothing; earlier positions stay in use.
      if (r.Check()) gauge_.SawPrimary(asked, static_cast<std::uint64_t>(position));
    }
  }
  // A fresh deadline gives the standby its own 2 seconds, whatever the primary took.
  Deadline limit(ex, kCheckLimit, ctx);
  auto rows = co_await pools_.standbyCheck->QueryRow(limit.ctx(), kStandbyPosition, {});
  if (!rows) co_return Fail(Wrap("the standby cannot be reached", rows.error()));
  RowReader r(*rows, 0);
  const bool recovering = r.Bool();
  const auto replayed = r.OptInt8();
  if (auto read = r.Check(); !read) co_return Fail(Wrap("reading the standby's position", read.error()));
  if (!recovering) co_return Fail("the server is not in recovery: no standby, or one promoted since");
  if (!replayed) co_return Fail("the standby has replayed nothing yet");
  auto behind = gauge_.Behind(LagClock::now(), static_cast<std::uint64_t>(*replayed));
  if (!behind) co_return Fail("the primary's WAL position is not known yet");
  co_return *behind;
}

Task<void> ReadRoute::Check() { choice_.Judge(co_await measure(watcher_->ctx)); }

Task<void> ReadRoute::Watch() {
  // A Close that ran first leaves running false, so it never waits on this loop.
  if (watcher_->stopping) co_return;
  watcher_->running = true;
  while (!watcher_->stopping) {
    watcher_->timer.expires_after(opts_.every);
    boost::system::error_code ec;
    // Cancellation from Close arrives as an error code rather than an exception; stopping is
    // checked next.
    co_await watcher_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (watcher_->stopping) break;
    co_await Check();
  }
  watcher_->running = false;
  // Releases Close, which waits on ended before closing the pools.
  Parked::Wake(watcher_->ended);
}

Task<void> ReadRoute::Close() {
  watcher_->stopping = true;
  if (watcher_->running) {
    watcher_->timer.cancel();
    watcher_->ctx.Cancel();
    co_await watcher_->ended->Wait();
  }
  co_await pools_.standbyCheck->Close();
  co_await pools_.primaryCheck->Close();
  // The primary's request pool belongs to the caller and stays open.
  co_await pools_.standby->Close();
}

Task<Result<std::shared_ptr<ReadRoute>>> OpenReadRoute(std::shared_ptr<Pool> primary, std::string primaryURL,
                                                       std::string standbyURL, PoolOptions poolOpts,
                                                       ReadRouteOptions opts) {
  auto primaryCheck = Open(primaryURL, {.maxConns = 1});
  if (!primaryCheck) co_return Fail(primaryCheck.error());
  auto standbyCheck = Open(standbyURL, {.maxConns = 1});
  if (!standbyCheck) {
    // The check pool already opened is closed before failing, so its connection is not left
    // behind.
    co_await (*primaryCheck)->Close();
    co_return Fail(standbyCheck.error());
  }
  auto standby = Open(standbyURL, poolOpts);  // parsed above: cannot fail
  auto ex = co_await asio::this_coro::executor;
  ReadRoute::Pools pools{.primary = std::move(primary),
                         .standby = std::move(*standby),
                         .primaryCheck = std::move(*primaryCheck),
                         .standbyCheck = std::move(*standbyCheck)};
  auto route = std::make_shared<ReadRoute>(ex, std::move(pools), std::move(opts));
  // The first check pings both servers, and reads start where it sends them.
  co_await route->Check();
  co_return route;
}

}  // namespace lexgraph::db
