#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/asio.hpp"
#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/parked.hpp"

namespace lexgraph {
namespace {

TEST(Error, WrapKeepsEveryCauseForIs) {
  const char noRows = 'n', other = 'o';
  Error root("no rows in result set", &noRows);
  Error wrapped = Wrap("executing star 0", Wrap("finding candidates", root));
  EXPECT_EQ(wrapped.message(), "executing star 0: finding candidates: no rows in result set");
  EXPECT_TRUE(Is(wrapped, &noRows));
  EXPECT_TRUE(Is(root, &noRows));
  EXPECT_FALSE(Is(wrapped, &other));
  EXPECT_FALSE(Is(Error("no rows in result set"), &noRows)) << "the tag decides, not the text";
  EXPECT_FALSE(Is(Wrap("prefix", Error("plain")), &noRows));
}

TEST(Ctx, CancelRunsTheCurrentSubscriberOnce) {
  Ctx ctx;
  EXPECT_FALSE(ctx.Done());
  std::vector<std::string> calls;
  auto sub = ctx.OnCancel([&] { calls.push_back("first"); });
  Ctx copy = ctx;  // NOLINT(performance-unnecessary-copy-initialization): copies share one state
  copy.Cancel(std::string(Ctx::kDeadlineExceeded));
  ctx.Cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Reason(), "context deadline exceeded");
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

TEST(Ctx, SubscriptionsEndWithTheirGuard) {
  std::vector<std::string> calls;
  {
    Ctx ctx;
    {
      auto gone = ctx.OnCancel([&] { calls.push_back("gone"); });
    }
    ctx.Cancel();
    EXPECT_TRUE(calls.empty()) << "a dropped subscription still ran";
  }
  {
    // A later subscription replaces an earlier one, and the earlier guard's end must not
    // remove the later subscriber.
    Ctx ctx;
    auto first = std::make_unique<Ctx::Subscription>(ctx.OnCancel([&] { calls.push_back("first"); }));
    auto second = ctx.OnCancel([&] { calls.push_back("second"); });
    first.reset();
    ctx.Cancel();
    EXPECT_EQ(calls, std::vector<std::string>{"second"});
  }
  {
    // A guard that outlives its context does nothing when it ends.
    std::optional<Ctx::Subscription> late;
    {
      Ctx ctx;
      late = ctx.OnCancel([&] { calls.push_back("late"); });
    }
    late.reset();
  }
  EXPECT_EQ(calls, std::vector<std::string>{"second"});
}

TEST(Ctx, SubscribingAfterCancelDoesNotRun) {
  Ctx ctx;
  ctx.Cancel();
  bool ran = false;
  auto sub = ctx.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran) << "callers check Done() before they subscribe";
  EXPECT_EQ(ctx.Err().message(), "context canceled");
}

// Waits once (at most `limit`) and reports when the wait ended.
Task<void> timedWait(std::shared_ptr<Parked> p, std::chrono::milliseconds limit, Parked::Clock::time_point& ended) {
  co_await p->Wait(Parked::Clock::now() + limit);
  ended = Parked::Clock::now();
}

// A wake-up that comes before the wait, during it, or from another thread ends it; with
// none, the wait lasts until its limit, also after an earlier wake-up was used.
TEST(Parked, WakeUpsAreNeverLost) {
  using namespace std::chrono_literals;
  enum class Wake { BeforeTheWait, DuringTheWait, FromAnotherThread, Never };
  const struct {
    Wake wake;
    Parked::Clock::duration atLeast, below;
  } cases[] = {
      {Wake::BeforeTheWait, 0ms, 2s},
      {Wake::DuringTheWait, 50ms, 2s},
      {Wake::FromAnotherThread, 50ms, 2s},
      {Wake::Never, 200ms, 2s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.wake));
    asio::io_context ioc;
    auto parked = std::make_shared<Parked>(ioc.get_executor());
    Parked::Clock::time_point firstEnded{}, secondEnded{};
    // The wake-ups are armed from here: a busy machine may start the wait itself later.
    const auto armed = Parked::Clock::now();
    if (tc.wake == Wake::BeforeTheWait) Parked::Wake(parked);
    asio::co_spawn(ioc, timedWait(parked, tc.wake == Wake::Never ? 200ms : 10s, firstEnded), asio::detached);
    asio::steady_timer later(ioc, 50ms);
    if (tc.wake == Wake::DuringTheWait) later.async_wait([parked](boost::system::error_code) { Parked::Wake(parked); });
    std::thread other;
    if (tc.wake == Wake::FromAnotherThread) {
      other = std::thread([parked] {
        std::this_thread::sleep_for(50ms);
        Parked::Wake(parked);
      });
    }
    ioc.run();
    if (other.joinable()) other.join();
    EXPECT_GE(firstEnded - armed, tc.atLeast);
    EXPECT_LT(firstEnded - armed, tc.below);
    // The wake-up is spent: the next wait runs to its limit.
    ioc.restart();
    const auto again = Parked::Clock::now();
    asio::co_spawn(ioc, timedWait(parked, 100ms, secondEnded), asio::detached);
    ioc.run();
    EXPECT_GE(secondEnded - again, 100ms);
  }
}

}  // namespace
}  // namespace lexgraph
