// How many connections the server takes: the open-file limit, the room left beside the
// connections, and the cap.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/web/server.hpp"
#include "internal/platform/web/server_fixture.hpp"
#include "tests/support/request_log.hpp"

namespace lexgraph::web {
namespace {

using namespace std::chrono_literals;
using testing::Lines;

TEST(OpenFileLimit, RaisedToTheHardLimit) {
  auto got = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
    EXPECT_EQ(got, now.rlim_cur);
  }
}

TEST(DefaultMaxConnections, LeavesRoomForTheRestOfTheProcess) {
  for (std::uint64_t limit : {256u, 1024u, 4096u, 65536u, 1048576u}) {
    for (std::size_t loops : {1u, 2u, 16u}) {
      SCOPED_TRACE(::testing::Message() << "limit " << limit << ", " << loops << " loops");
      auto cap = DefaultMaxConnections(limit, loops);
      // the 22 database connections of a service with a standby, the standard streams, the
      // listener, 3 per loop, and a tenth to spare
      EXPECT_LE(cap + 22 + 3 + 1 + 3 * loops + limit / 10, limit);
      EXPECT_GE(cap, limit * 3 / 4 - 64 - 4 * loops);
    }
  }
  EXPECT_EQ(DefaultMaxConnections(50, 1), 1u);  // still serves, if barely
  EXPECT_EQ(DefaultMaxConnections(0, 1), 1u);
  EXPECT_GT(DefaultMaxConnections(std::numeric_limits<std::uint64_t>::max(), 4), 1u << 30);
}

// Beyond the cap a connection is accepted and closed unanswered; a slot freed lets the
// next one in; stderr counts the closed ones, at most once a second.
TEST_F(ServerTest, ConnectionCap) {
  ServerOptions opts;
  opts.maxConnections = 2;
  Start(opts);
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
  FdCapture out(STDOUT_FILENO);
  auto a = dial();
  auto b = dial();
  for (Conn* held : {&a, &b}) {
    held->Send(healthz);
    auto r = held->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  auto refusedUnanswered = [&] {
    auto extra = dial();
    extra.Send(healthz);
    std::string rest;
    EXPECT_TRUE(extra.ReadToClose(&rest)) << "a connection beyond the cap was kept open";
    EXPECT_EQ(rest, "") << "a connection beyond the cap was answered";
  };
  std::vector<std::string> first, second;
  {
    FdCapture err(STDERR_FILENO);
    for (int i = 0; i < 5; ++i) refusedUnanswered();
    first = Lines(err.Stop());
  }
  {
    FdCapture err(STDERR_FILENO);
    std::this_thread::sleep_for(1500ms);  // the rest of the burst is reported a second after the first
    second = Lines(err.Stop());
  }
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
  EXPECT_TRUE(first[0].ends_with("connection limit 2 reached: closed 1 new connection without an answer")) << first[0];
  ASSERT_EQ(second.size(), 1u) << ::testing::PrintToString(second);
  EXPECT_TRUE(second[0].ends_with("connection limit 2 reached: closed 4 new connections without an answer"))
      << second[0];

  // The connections within the cap are served on.
  a.Send(healthz);
  ASSERT_TRUE(a.Read());

  // Freeing a slot lets the next connection in, once the server has seen the close.
  b.Close();
  FdCapture err(STDERR_FILENO);
  std::optional<Response> admitted;
  for (auto until = std::chrono::steady_clock::now() + 3s; !admitted && std::chrono::steady_clock::now() < until;) {
    auto c = dial();
    c.Send(healthz);
    admitted = c.Read();
    if (!admitted) std::this_thread::sleep_for(20ms);
    else b = std::move(c);
  }
  ASSERT_TRUE(admitted) << "no connection admitted after one closed";
  EXPECT_EQ(admitted->status, 200);
  refusedUnanswered();  // the cap holds again
  err.Stop();
  out.Stop();
}

}  // namespace
}  // namespace lexgraph::web
