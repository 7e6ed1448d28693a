// The response budget: shares in arrival order, a head of the queue that gives up handing on
// at once, and large answers that wait for theirs while small ones never do.
#include "internal/platform/web/budget.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/asio.hpp"
#include "internal/platform/web/server_fixture.hpp"

namespace lexgraph::web {
namespace {

using namespace std::chrono_literals;

// Takes a share, notes the outcome, and gives the share back a step later ("small" at once).
Task<void> takeShare(std::shared_ptr<ResponseBudget> budget, std::vector<std::string>* order, std::string name,
                     std::size_t bytes, Ctx ctx) {
  auto t = co_await budget->Acquire(bytes, ctx);
  order->push_back(name + (t ? "" : " refused"));
  if (name == "small") co_return;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(ResponseBudget, SharesInArrivalOrder) {
  asio::io_context ioc;
  auto budget = std::make_shared<ResponseBudget>(10);
  auto a = budget->TryAcquire(6);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget->TryAcquire(5)) << "beyond the budget";

  // A large share first, then a small one that would fit now: it must not overtake.
  std::vector<std::string> order;
  Ctx cancelled;
  asio::co_spawn(ioc, takeShare(budget, &order, "large", 8, Ctx{}), asio::detached);
  asio::co_spawn(ioc, takeShare(budget, &order, "gone", 1, cancelled), asio::detached);
  asio::co_spawn(ioc, takeShare(budget, &order, "small", 1, Ctx{}), asio::detached);
  ioc.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(budget->TryAcquire(1)) << "others wait already";
  cancelled.Cancel();
  ioc.poll();
  EXPECT_EQ(order, std::vector<std::string>{"gone refused"});
  a = {};
  ioc.restart();
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"gone refused", "large", "small"}));
  EXPECT_EQ(budget->InUse(), 0u);

  // A share larger than the whole budget is given when nothing else is held.
  EXPECT_TRUE(budget->TryAcquire(50));
}

// Waits for a share and notes the outcome, keeping the share.
Task<void> waitShare(std::shared_ptr<ResponseBudget> budget, std::vector<std::string>* order,
                     std::vector<ResponseBudget::Ticket>* kept, std::string name, std::size_t bytes, Ctx ctx,
                     std::chrono::steady_clock::time_point until) {
  auto t = co_await budget->Acquire(bytes, ctx, until);
  order->push_back(name + (t ? "" : " refused"));
  kept->push_back(std::move(t));
}

// The head of the queue giving up, cancelled or at its deadline, hands the turn on at once:
// the share behind it fits, and must not wait for the next release.
TEST(ResponseBudget, AHeadThatGivesUpHandsOn) {
  const auto never = std::chrono::steady_clock::time_point::max();
  for (const bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancelled");
    asio::io_context ioc;
    auto budget = std::make_shared<ResponseBudget>(10);
    auto held = budget->TryAcquire(6);
    ASSERT_TRUE(held);
    std::vector<std::string> order;
    std::vector<ResponseBudget::Ticket> kept;
    Ctx head;
    const auto until = byDeadline ? std::chrono::steady_clock::now() + 200ms : never;
    asio::co_spawn(ioc, waitShare(budget, &order, &kept, "head", 8, head, until), asio::detached);
    asio::co_spawn(ioc, waitShare(budget, &order, &kept, "next", 1, Ctx{}, never), asio::detached);
    ioc.poll();
    ASSERT_TRUE(order.empty());
    if (!byDeadline) head.Cancel();
    // Stops early once nothing waits; without the hand-on "next" waits on to the end.
    ioc.run_for(2s);
    EXPECT_EQ(order, (std::vector<std::string>{"head refused", "next"}));
    EXPECT_EQ(budget->InUse(), 7u);
  }
}

TEST_F(ServerTest, LargeAnswersWaitForTheResponseBudgetSmallOnesNever) {
  auto budget = std::make_shared<ResponseBudget>(8 << 20);
  ServerOptions opts;
  // Long enough for a sanitizer build on a busy machine to write 8 MiB once it has room.
  opts.writeTimeout = 2s;
  opts.responseBudget = budget;
  Start(opts);
  FdCapture out(STDOUT_FILENO);
  auto held = budget->TryAcquire(1);  // anything held: the 8 MiB answer cannot fit beside it
  ASSERT_TRUE(held);

  auto health = roundTrip("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(roundTrip("GET /big HTTP/1.1\r\nHost: t\r\n\r\n")) << "answered beyond the budget";
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 5s) << "still waiting past the write deadline";

  // A wait in progress is served once the room is given back.
  auto c = dial();
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  held = {};
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), std::size_t{8} << 20);
  c.Close();
  for (int i = 0; i < 100 && budget->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->InUse(), 0u) << "the answer's share was not given back";
}

}  // namespace
}  // namespace lexgraph::web
