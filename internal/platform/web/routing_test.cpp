// Routing and the middleware chain: the router's answers, CORS, recovery from a throwing
// handler, and which peers may name the client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/web/middleware.hpp"
#include "internal/platform/web/router.hpp"
#include "internal/platform/web/server_fixture.hpp"
#include "tests/support/request_log.hpp"

namespace lexgraph::web {
namespace {

using testing::Lines;
using testing::ParseRequestLogLine;

// ---------------------------------------------------------------- trusted proxies

TEST(TrustedProxies, ParseAndTrust) {
  // One trust decision: a proxy list, a peer "host:port", and whether the peer is trusted.
  struct Case {
    std::string_view list;  // "" means the defaults
    std::string_view peer;
    bool want;
  };
  const Case cases[] = {
      // the defaults: loopback only, never a private network
      {"", "127.0.0.1:5000", true},
      {"", "127.200.1.1:5000", true},
      {"", "128.0.0.1:5000", false},
      {"", "10.1.2.3:1", false},
      {"", "172.16.0.1:1", false},
      {"", "172.31.255.255:1", false},
      {"", "192.168.7.7:1", false},
      {"", "169.254.1.1:1", false},
      {"", "8.8.8.8:53", false},
      {"", "[::1]:8080", true},
      {"", "[::2]:8080", false},
      {"", "[::ffff:127.0.0.1]:8080", true},
      {"", "[fd12::1]:8080", false},
      {"", "[fe80::1]:8080", false},
      {"", "[2001:db8::1]:8080", false},
      {"10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7", "172.31.255.255:1", true},
      {"10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7", "172.32.0.1:1", false},
      {"10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7", "192.168.7.7:1", true},
      {"10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7", "[fd12::1]:8080", true},
      {"", "not an address", false},
      {"10.0.0.0/8", "127.0.0.1:5000", false},
      {"10.0.0.0/8", "10.9.9.9:5000", true},
      {"203.0.113.7", "203.0.113.7:1", true},
      {"203.0.113.7", "203.0.113.8:1", false},
      {" 192.0.2.0/25 , 2001:db8::/32", "192.0.2.127:1", true},
      {" 192.0.2.0/25 , 2001:db8::/32", "192.0.2.128:1", false},
      {" 192.0.2.0/25 , 2001:db8::/32", "[2001:db8:ffff::1]:1", true},
      {"0.0.0.0/0", "8.8.8.8:1", true},
      {"0.0.0.0/0", "[2001:db8::1]:1", false},
      {"*", "8.8.8.8:53", true},
      {"*", "[2001:db8::1]:1", true},
  };
  for (const auto& c : cases) {
    // value() makes a list that fails to parse abort the case instead of silently trusting nobody.
    auto t = c.list.empty() ? TrustedProxies::Default() : TrustedProxies::Parse(c.list).value();
    EXPECT_EQ(t.Trusts(c.peer), c.want) << "list \"" << c.list << "\" peer " << c.peer;
  }
  for (std::string_view bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "localhost",
                               "10.0.0.0/8,nonsense", "1.2.3"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad).has_value()) << bad;
  }
}

TEST_F(ServerTest, UntrustedPeerForwardedHeadersIgnored) {
  Start({}, TrustedProxies::Parse("10.0.0.0/8").value());
  FdCapture out(STDOUT_FILENO);
  auto c = dial();
  // The client's own address is the peer as the server sees it; the log must name it, not 1.2.3.4.
  std::string peer = c.LocalAddr();
  c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 1.2.3.4\r\nX-Real-IP: 1.2.3.4\r\n\r\n");
  ASSERT_TRUE(c.Read());
  auto log = Lines(out.Stop());
  // Exactly one request was sent, so exactly one log line is expected.
  ASSERT_EQ(log.size(), 1u);
  auto p = ParseRequestLogLine(log[0]);
  ASSERT_TRUE(p) << log[0];
  EXPECT_EQ(p->from, peer);
}

// ---------------------------------------------------------------- routing answers

void expectCors(const Response& r, const std::string& label) {
  EXPECT_EQ(r.Get("Access-Control-Allow-Origin"), "*") << label;
  EXPECT_EQ(r.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type") << label;
  EXPECT_EQ(r.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS") << label;
}

TEST_F(ServerTest, RouterAnswers) {
  Start();
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
    std::vector<std::string> allow;
    // The plain-text error form carries a text Content-Type and nosniff.
    bool plainError = false;  // the plain-text error form
  };
  // The trailing newline is part of the body, giving 19 bytes.
  const std::string notFound = "404 page not found\n";
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok", {}},
      {"GET", "/healthz?verbose=1", 200, "ok", {}},
      {"POST", "/healthz", 405, "", {"GET"}},
      {"HEAD", "/healthz", 405, "", {"GET"}},
      {"PUT", "/healthz", 405, "", {"GET"}},
      {"GET", "/multi", 405, "", {"PUT", "DELETE"}},
      {"FOO", "/healthz", 405, "", {}},
      {"FOO", "/nowhere", 405, "", {}},
      {"get", "/healthz", 405, "", {}},  // methods are case-sensitive
      {"GET", "/healthz/", 404, notFound, {}, true},
      {"GET", "/HEALTHZ", 404, notFound, {}, true},
      {"GET", "//healthz", 404, notFound, {}, true},
      {"GET", "/nowhere", 404, notFound, {}, true},
      {"OPTIONS", "/healthz", 204, "", {}},
      {"OPTIONS", "/nowhere", 204, "", {}},
      {"OPTIONS", "*", 204, "", {}},
      // mounts
      {"POST", "/api/v1/query", 200, "query /", {}},
      {"POST", "/api/v1/query/", 200, "query /", {}},
      {"GET", "/api/v1/query/", 405, "", {"POST"}},
      {"POST", "/api/v1/query/ingest", 200, "ingest", {}},
      {"POST", "/api/v1/query/ingest/", 404, notFound, {}, true},
      {"DELETE", "/api/v1/query/ingest", 405, "", {"POST"}},
      {"GET", "/api/v1/query/units/0a1b", 200, "unit 0a1b", {}},
      {"POST", "/api/v1/query/units/0a1b", 405, "", {"GET"}},
      {"GET", "/api/v1/query/units/", 404, notFound, {}, true},
      {"GET", "/api/v1/query/units/a/b", 404, notFound, {}, true},
      {"GET", "/api/v1/queryx", 404, notFound, {}, true},
      {"POST", "/api/v1/query//", 404, notFound, {}, true},
      {"OPTIONS", "/api/v1/query/ingest", 204, "", {}},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.method) + " " + std::string(c.target);
    // A HEAD answer has a Content-Length but no body, so the client must not wait for one.
    bool head = c.method == "HEAD";
    // Each case uses a new connection, so one answer cannot disturb the next.
    auto r = roundTrip(
        std::string(c.method) + " " + std::string(c.target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
        head);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, c.status) << label;
    EXPECT_EQ(r->body, c.body) << label;
    // Allow values arrive in registration order: /multi registered PUT before DELETE.
    EXPECT_EQ(r->All("Allow"), c.allow) << label;
    expectCors(*r, label);
    if (c.plainError) {
      EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(r->Get("X-Content-Type-Options"), "nosniff") << label;
    }
    // The handler wrote "ok" without a type, so the server adds the text type.
    if (c.status == 200 && c.body == "ok") {
      EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8") << label;
    }
    // 405s and 204s have no body, so they carry no Content-Type.
    if (c.status == 405 || c.status == 204) {
      EXPECT_EQ(r->Get("Content-Type"), "") << label;
    }
  }
}

TEST_F(ServerTest, HeadAnswerCarriesTheLengthButNoBody) {
  Start();
  auto c = dial();
  // A complete second request follows at once on the same connection.
  c.Send("HEAD /nowhere HTTP/1.1\r\nHost: t\r\n\r\n" + std::string(kSmuggled));
  auto r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // 19 is the length of "404 page not found\n", the body a GET would receive.
  EXPECT_EQ(r->Get("Content-Length"), "19");
  // If the 19 bytes had been sent, they would be parsed here in place of the smuggled request's
  // answer.
  auto next = c.Read();  // a body sent after all would be read here as the next answer
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "ok");
}

// ---------------------------------------------------------------- recovery

TEST_F(ServerTest, RecoveryGivesEmpty500AndServesOn) {
  Start();
  struct Case {
    std::string target, report;
  };
  const Case cases[] = {
      {"/panic", "recovered from an exception in a handler: handler exploded on purpose"},
      {"/panic-int", "recovered from an exception in a handler: unknown exception"},  // not a std::exception
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    // Both captures start before dialing, so the report and the request-log line both land in
    // them.
    FdCapture err(STDERR_FILENO);
    FdCapture out(STDOUT_FILENO);
    auto c = dial();
    c.Send("GET " + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.Read();
    // A new connection must also be served after the throw.
    auto next = roundTrip("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    // The same connection goes on as well.
    c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    auto again = c.Read();
    // The captures stop only after every read, so all output from these requests is in them.
    auto log = Lines(out.Stop());
    std::string report = err.Stop();

    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The 500 carries no body.
    EXPECT_EQ(r->body, "");
    expectCors(*r, "500");
    EXPECT_NE(report.find(tc.report), std::string::npos) << report;
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    // The first log line belongs to the request that threw.
    ASSERT_FALSE(log.empty());
    auto line = ParseRequestLogLine(log[0]);
    ASSERT_TRUE(line) << log[0];
    EXPECT_EQ(line->status, "500");
  }
}

}  // namespace
}  // namespace lexgraph::web
