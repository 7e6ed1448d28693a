// The response budget: shares in arrival order, and large answers that wait for theirs
// while small ones never do.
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
