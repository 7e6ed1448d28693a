// The read route against a real server. The test cluster has no standby: these cases cover
// a standby that cannot serve (a server not in recovery, one that cannot be reached, a bad
// URL) and the checks' life cycle; tests/scaleout runs a real standby.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/db/read_route.hpp"
#include "internal/platform/core/asio.hpp"
#include "tests/support/pgtest.hpp"
#include "tests/support/pool.hpp"
#include "tests/support/run.hpp"

namespace lexgraph::db {
namespace {

using namespace std::chrono_literals;
using lexgraph::testing::RunSync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr Statement kApplication = "SELECT current_setting('application_name')";

Task<Result<std::string>> applicationOf(Pool& pool, Ctx ctx) {
  auto rows = co_await pool.QueryRow(std::move(ctx), kApplication, {});
  if (!rows) co_return Fail(rows.error());
  RowReader r(*rows, 0);
  auto name = r.Text();
  if (auto ok = r.Check(); !ok) co_return Fail(ok.error());
  co_return name;
}

// Samples a statement's first column three times, 200 ms apart, then closes the route.
Task<std::vector<std::string>> sampleThenClose(std::shared_ptr<ReadRoute> route, lexgraph::testing::AdminSession* admin,
                                               std::string sql) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    pause.expires_after(400ms);  // many checks apart, even on a busy sanitizer build
    co_await pause.async_wait(asio::use_awaitable);
    auto column = admin->Column(sql);
    if (!column.empty() && column[0]) seen.push_back(*column[0]);
  }
  co_await route->Close();
  co_return seen;
}

class ReadRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { conninfo_ = lexgraph::testing::FreshDatabase("read_route"); }

  std::string url(const std::string& app) const { return conninfo_ + " application_name=" + app; }

  Result<std::shared_ptr<ReadRoute>> open(const std::string& standbyURL, LagClock::duration every = 1s) {
    primary_ = lexgraph::testing::OpenPool(ioc_, url("rr_primary"));
    return RunSync(
        ioc_, OpenReadRoute(primary_, url("rr_primary"), standbyURL, {},
                            {.every = every, .log = [this](std::string_view line) { logged_.emplace_back(line); }}));
  }

  static inline std::string conninfo_;
  asio::io_context ioc_;
  std::shared_ptr<Pool> primary_;
  std::vector<std::string> logged_;
};

TEST_F(ReadRouteTest, ServerNotInRecoveryIsNoStandby) {
  auto route = open(url("rr_standby"));
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_FALSE((*route)->Choice().Standby());
  EXPECT_THAT(logged_,
              ElementsAre("reads go to the primary: the server is not in recovery: no standby, or one promoted since"));
  // Reads run on the primary's pool alone.
  std::vector<Pool*> asked;
  auto read = [&](Pool& on) {
    asked.push_back(&on);
    return applicationOf(on, Ctx{});
  };
  auto got = RunSync(ioc_, (*route)->Run(Ctx{}, read));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "rr_primary");
  EXPECT_THAT(asked, ElementsAre(primary_.get()));
  // Without a route, the primary it is given.
  asked.clear();
  got = RunSync(ioc_, ReadOn(*primary_, nullptr, Ctx{}, read));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(asked, ElementsAre(primary_.get()));

  RunSync(ioc_, (*route)->Close());
  lexgraph::testing::AdminSession admin(conninfo_);
  EXPECT_EQ(admin.Backends("rr_standby"), 0) << "the route's connections outlived Close";
}

TEST_F(ReadRouteTest, UnreachableStandbyIsAWarningNotAnError) {
  asio::ip::tcp::acceptor probe(ioc_, {asio::ip::address_v4::loopback(), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();  // nothing listens there now
  const auto started = std::chrono::steady_clock::now();
  auto route = open(fmt::format("postgres://127.0.0.1:{}/none?sslmode=disable", port));
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE((*route)->Choice().Standby());
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_THAT(logged_[0], HasSubstr("reads go to the primary: the standby cannot be reached: connection to server at "
                                    "\"127.0.0.1\", port " +
                                    std::to_string(port) + " failed"));
  RunSync(ioc_, (*route)->Close());
}

TEST_F(ReadRouteTest, UnparsableStandbyUrlIsAnError) {
  auto route = open("postgres://127.0.0.1/db?bogus=1");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().message(), "invalid URI query parameter: \"bogus\"");
  EXPECT_TRUE(logged_.empty());
}

TEST_F(ReadRouteTest, ChecksRecurUntilCloseAndLogOnlyChanges) {
  auto route = open(url("rr_watched"), 50ms);
  ASSERT_TRUE(route) << route.error().message();
  asio::co_spawn(ioc_, (*route)->Watch(), asio::detached);
  lexgraph::testing::AdminSession admin(conninfo_);
  // The standby's check connection asks again and again: its last statement keeps starting anew.
  const std::string lastCheck =
      "SELECT query_start::text FROM pg_stat_activity WHERE application_name = 'rr_watched' "
      "AND query LIKE '%pg_is_in_recovery%'";
  const auto started = std::chrono::steady_clock::now();
  auto starts = RunSync(ioc_, sampleThenClose(*route, &admin, lastCheck));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_NE(starts[0], starts[1]);
  EXPECT_NE(starts[1], starts[2]);
  // A dozen checks found the same: one line.
  EXPECT_EQ(logged_.size(), 1u);
  // A backend leaves pg_stat_activity a moment after its client has gone.
  int backends = admin.Backends("rr_watched");
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (backends != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    backends = admin.Backends("rr_watched");
  }
  EXPECT_EQ(backends, 0) << "the route's connections outlived Close";
}

}  // namespace
}  // namespace lexgraph::db
