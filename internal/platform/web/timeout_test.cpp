// Time-outs, departures and shutdown: a connection ends when its client stalls, stops
// reading or leaves, and a request in progress is told so through its context.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/web/server_fixture.hpp"

namespace lexgraph::web {
namespace {

using namespace std::chrono_literals;

// Each case leaves the session waiting in readRequest, whose read carries an io deadline of
// readTimeout. When it passes, onTimer closes the socket, the pending read fails and readRequest
// returns Ended, so no refusal is written and `rest` stays empty.
TEST_F(ServerTest, StalledClientsAreClosedAtTheReadTimeout) {
  ServerOptions opts;
  opts.readTimeout = 300ms;
  Start(opts);
  struct Case {
    std::string_view label;
    std::string raw;
    bool answered;  // one response before the close
  };
  const Case cases[] = {
      {"stalls in the headers", "GET /healthz HTTP/1.1\r\nHost: t\r\n", false},
      {"stalls in the body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", false},
      {"stalls in a chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", false},
      {"idle after a response", "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    auto conn = dial(3s);
    // The deadline is set in readRequest before its first read, which may come before `start` is
    // taken. So the close can arrive a little under 300ms after `start`, and the check below
    // allows 250ms.
    auto start = std::chrono::steady_clock::now();
    conn.Send(c.raw);
    if (c.answered) {
      ASSERT_TRUE(conn.Read());
    }
    std::string rest;
    EXPECT_TRUE(conn.ReadToClose(&rest)) << "still open after 3 s";
    EXPECT_EQ(rest, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "closed before the time-out";
  }
  // The closes ended only their own sessions, so a new connection is still served.
  auto r = roundTrip("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The connection's deadline moves with each request: a busy keep-alive connection outlives
// many read time-outs, and an idle one still closes one time-out after its last answer.
TEST_F(ServerTest, ReadTimeoutCountsFromTheLastRequest) {
  ServerOptions opts;
  opts.readTimeout = 400ms;
  Start(opts);
  auto conn = dial(3s);
  for (int i = 0; i < 5; ++i) {
    // Five requests 250ms apart span about 1s, more than twice the 400ms time-out. Each
    // readRequest sets a fresh due time, and a timer that fires before it re-arms for that time
    // instead of closing.
    if (i > 0) std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")) << "closed before request " << i;
    auto r = conn.Read();
    ASSERT_TRUE(r) << "no answer to request " << i;
    EXPECT_EQ(r->status, 200);
  }
  auto idleFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn.ReadToClose()) << "still open after 3 s";
  auto idle = std::chrono::steady_clock::now() - idleFrom;
  // The lower bound sits below the 400ms time-out, and the upper bound is far above it.
  EXPECT_GE(idle, 300ms);
  EXPECT_LT(idle, 2s);
}

// A client that stops reading is cut off at the write deadline, not left holding the
// connection: a shutdown then has no connection to wait for.
TEST_F(ServerTest, ClientNotReadingIsClosedAtTheWriteDeadline) {
  ServerOptions opts;
  opts.writeTimeout = 300ms;
  Start(opts);
  FdCapture out(STDOUT_FILENO);
  auto c = dial(5s);
  int small = 4096;
  // A 4096-byte receive buffer lets the large answer fill the kernel buffers, so writeResponse's
  // write stays pending until its io deadline, headersDone plus writeTimeout, closes the socket.
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(800ms);  // the 8 MiB answer stalls in the buffers
  auto start = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(ioc_, server_->Shutdown(3s), asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  out.Stop();
  // A shutdown that returns this soon shows the stalled session had already ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the stalled write was still holding the connection";
}

TEST_F(ServerTest, ContextCancelledWhenTheClientLeaves) {
  Start();
  FdCapture out(STDOUT_FILENO);
  {
    // While /wait runs, guard's watch peeks one byte. It gets 0 for the close and cancels the
    // context without a deadline reason.
    auto c = dial();
    c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  }  // closed while the handler waits
  auto reason = observed_.WaitNth(0, 3s);
  out.Stop();
  ASSERT_TRUE(reason) << "the handler never saw its context end";
  EXPECT_EQ(*reason, "context canceled");
}

// The handler phase deadline passes first: onTimer cancels the context with the deadline reason.
// Then dispatch returns false because now is past writeDeadline, so serve ends without writing
// anything.
TEST_F(ServerTest, ContextCancelledAtTheWriteDeadline) {
  ServerOptions opts;
  opts.writeTimeout = 300ms;
  Start(opts);
  FdCapture out(STDOUT_FILENO);
  auto c = dial(3s);
  c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  auto reason = observed_.WaitNth(0, 3s);
  std::string rest;
  bool closed = c.ReadToClose(&rest);
  out.Stop();
  ASSERT_TRUE(reason) << "the handler never saw its context end";
  EXPECT_EQ(*reason, "context deadline exceeded");
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest, "") << "an answer went out after the write deadline";
}

TEST_F(ServerTest, ClientLeavingMidResponseDisturbsNoOne) {
  Start();
  FdCapture out(STDOUT_FILENO);
  auto bystander = dial();
  bystander.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(bystander.Read());
  for (int i = 0; i < 3; ++i) {
    // Even iterations abort and odd ones close. Each failed write ends only that session, so the
    // bystander's keep-alive connection and a new one both still get 200.
    auto c = dial();
    c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    char some[1024];
    ASSERT_GT(::recv(c.fd(), some, sizeof some, 0), 0);  // the answer has started
    if (i % 2 == 0) c.Abort();
    else c.Close();
  }
  bystander.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = bystander.Read();
  auto fresh = roundTrip("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  out.Stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
}

TEST_F(ServerTest, HalfClosedClientStillGetsItsAnswer) {
  Start();
  FdCapture out(STDOUT_FILENO);
  auto c = dial();
  // The whole request arrives in the first read, so the end of input is never read. writeResponse
  // returns false for Connection: close only after the answer has gone out.
  c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ::shutdown(c.fd(), SHUT_WR);  // done sending, still reading
  auto r = c.Read();
  out.Stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

// ---------------------------------------------------------------- shutdown

TEST_F(ServerTest, ShutdownLetsARequestInProgressFinish) {
  Start();
  FdCapture out(STDOUT_FILENO);
  auto idle = dial();
  idle.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  auto slow = dial();
  // After the headers, takeHead runs and writeContinue sends the 100, and idle_ is already false.
  // A shutdown's StopIfIdle therefore spares this connection but closes `idle`.
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = slow.Read();  // the headers are in
  ASSERT_TRUE(cont);
  ASSERT_EQ(cont->status, 100);

  auto done = asio::co_spawn(ioc_, server_->Shutdown(5s), asio::use_future);
  EXPECT_TRUE(idle.ReadToClose()) << "the idle connection was not closed";
  EXPECT_FALSE(Conn::Dial(port_)) << "still accepting";
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "did not wait for the request";

  slow.Send("hello");
  auto r = slow.Read();
  out.Stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // writeResponse drops keep-alive once shuttingDown is set, so the late answer closes its
  // connection.
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_EQ(done.wait_for(3s), std::future_status::ready);
}

}  // namespace
}  // namespace lexgraph::web
