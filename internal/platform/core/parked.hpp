#pragma once
// A coroutine parked until another party wakes it, with no polling: the waker posts the
// wake-up to the parked coroutine's executor, where it completes the wait whether or not
// the wait has begun. Wake from any thread; park on a strand (or a one-thread io_context),
// so that the wake-up never runs at the same time as the parked coroutine's own steps.
// Wake-ups are not counted: two may end one wait, so after each the parked coroutine
// looks again at whatever it waits for.
#include <chrono>
#include <memory>

#include "internal/platform/core/asio.hpp"
#include "internal/platform/core/task.hpp"

namespace lexgraph {

class Parked {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Parked(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

  static void Wake(const std::shared_ptr<Parked>& p) {
    asio::post(p->timer_.get_executor(), [p] { p->WakeHere(); });
  }
  // On the parked coroutine's executor only.
  void WakeHere() { timer_.expires_at(Clock::time_point::min()); }

  // Waits for the next wake-up, or returns at once for one that came first; gives up at
  // `until` when one is set.
  Task<void> Wait(Clock::time_point until = Clock::time_point::max()) {
    if (timer_.expiry() != Clock::time_point::min()) timer_.expires_at(until);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timer_.expires_at(Clock::time_point::max());
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace lexgraph
