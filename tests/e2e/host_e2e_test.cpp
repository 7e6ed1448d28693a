// The real lexgraph binary: start-up failures, the health check and request log, the
// forwarded-address rules, and graceful shutdown on signals.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/pgtest.hpp"
#include "tests/support/request_log.hpp"
#include "tests/support/service_process.hpp"

namespace lexgraph {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::client::Conn;
using testing::client::FreePort;
using testing::client::Response;
using Process = testing::ServiceProcess;
using testing::AwaitReady;

// The binary's local zone in these tests: five hours east of UTC, so a log stamped in UTC
// shows.
constexpr const char* kZone = "XYZ-5";
constexpr long kZoneOffset = 5 * 3600;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Splits "2025/03/07 09:41:05 message" into the message, checking that the stamp is the
// binary's local time now (within a few seconds).
std::optional<std::string> stamped(const std::string& line) {
  // Compiled once and shared by every call; the seven groups are four-digit year, two-digit month,
  // day, hour, minute and second, then everything after the single space that follows the seconds.
  static const RE2 re(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*))");
  std::tm tm{};
  std::string message;
  // FullMatch requires the whole line to fit the pattern, so a line without a stamp or with extra
  // leading text gives nullopt; RE2 converts the six digit groups straight into the int fields of
  // tm.
  if (!RE2::FullMatch(line, re, &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &message)) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so "2025/03" becomes tm_year 125 and tm_mon
  // 2 before timegm reads them.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as if they were UTC; they are wall time five hours east, so
  // subtracting 18000 gives the real instant. For example, a stamp of 14:00:00 yields 14:00 UTC
  // from timegm, and the subtraction turns it into 09:00 UTC.
  long utc = static_cast<long>(::timegm(&tm)) - kZoneOffset;
  long now = static_cast<long>(std::time(nullptr));
  // Accepts stamps from ten seconds in the past up to one second ahead. A line stamped in UTC
  // instead of the TZ zone would be five hours off and be rejected here.
  if (utc < now - 10 || utc > now + 1) return std::nullopt;
  return message;
}

// A request-log line whose stamp is the binary's local time now.
std::optional<testing::RequestLogLine> parseRequestLine(const std::string& line) {
  auto l = testing::ParseRequestLogLine(line);
  // The parsed stamp is only the date and time, while stamped needs a space and a message after
  // the seconds, so " -" is appended to satisfy the pattern. Only lines logging HTTP/1.1 are
  // accepted.
  if (!l || !stamped(l->stamp + " -") || l->proto != "HTTP/1.1") return std::nullopt;
  return l;
}

std::vector<std::string> baseEnv(unsigned short port, const std::string& databaseURL) {
  // Every process gets these three variables; tests push further settings onto the returned vector
  // before starting the binary.
  return {"HTTP_PORT=" + std::to_string(port), "DATABASE_URL=" + databaseURL, std::string("TZ=") + kZone};
}

const std::string& database() {
  // A function-local static, so one fresh database is created on first use and shared by every
  // test that calls database(). Tests that need a particular schema state build their own.
  static const std::string conninfo = testing::FreshDatabase("e2e_host");
  return conninfo;
}

std::optional<Response> get(unsigned short port, const std::string& target, const std::string& headers,
                            std::string* peer = nullptr) {
  // Each call opens a new connection, so the server sees one request per connection. A failed dial
  // returns nullopt without sending anything.
  auto c = Conn::Dial(port);
  if (!c) return std::nullopt;
  // The client socket's local address is what the server sees as the peer, which lets tests
  // compare it with the "from" field of the log.
  if (peer) *peer = c->LocalAddr();
  // Each header in `headers` must end in CRLF, because the final CRLF here only closes the header
  // block.
  c->Send("GET " + target + " HTTP/1.1\r\nHost: e2e.test\r\n" + headers + "\r\n");
  return c->Read();
}

TEST(HostE2E, UnreachableDatabaseEndsTheProcessBeforeListening) {
  unsigned short dead = FreePort();  // nothing listens there
  unsigned short port = FreePort();
  // connect_timeout is a libpq setting that bounds each connection attempt to 3 seconds, well
  // inside the 15-second wait below.
  Process p(
      baseEnv(port, "host=127.0.0.1 port=" + std::to_string(dead) + " dbname=nowhere user=nobody connect_timeout=3"));
  auto status = p.WaitExit(15s);
  ASSERT_TRUE(status) << "still running; stderr: " << p.Err();
  EXPECT_EQ(*status, 1);
  // The predicate never holds, so this always waits out the full 200ms before stderr is read.
  p.WaitOutput([](const std::string&, const std::string&) { return false; }, 200ms);  // let the pipes drain
  auto err = Lines(p.Err());
  // A single line means the "HTTP listening" line never appeared, so the process gave up before
  // binding its port.
  ASSERT_EQ(err.size(), 1u) << p.Err();
  auto msg = stamped(err[0]);
  ASSERT_TRUE(msg) << err[0];
  EXPECT_TRUE(msg->starts_with("db connect: ")) << *msg;
  // The prefix must be followed by some detail from the failed connection, not stand alone.
  EXPECT_GT(msg->size(), std::string_view("db connect: ").size());
  EXPECT_EQ(p.Out(), "");
}

// With a patience the process waits for a database that is not there yet, and gives up
// once the patience is spent; a hang-up signal does not end it.
TEST(HostE2E, ConnectRetryWaitsForTheDatabaseThenGivesUp) {
  // Only a name is produced here; dropping it makes sure the process's first connection attempt
  // fails.
  const std::string late = testing::DatabaseName("e2e_host_late");
  testing::AdminSession admin(testing::AdminConninfo());
  admin.Rows("DROP DATABASE IF EXISTS " + late);
  {
    unsigned short port = FreePort();
    auto env = baseEnv(port, testing::AdminConninfo() + " dbname=" + late);
    env.emplace_back("DATABASE_CONNECT_RETRY_SECONDS=60");
    Process p(env);
    // The first complete stderr line is the retry notice, written while the process keeps trying.
    ASSERT_TRUE(p.WaitOutput([](const std::string&, const std::string& err) { return has(err, "\n"); }, 10s));
    auto first = stamped(Lines(p.Err()).at(0));
    ASSERT_TRUE(first) << p.Err();
    EXPECT_TRUE(first->starts_with("db connect: ")) << *first;
    EXPECT_TRUE(first->ends_with("; trying again for up to 60s")) << *first;
    // Creates the very database the running process points at, so one of its later retries
    // succeeds.
    testing::FreshDatabase("e2e_host_late");
    // Returning from AwaitReady shows that a retry connected and the port opened.
    AwaitReady(p, port);
    p.Signal(SIGHUP);
    // Gives the hang-up time to take effect before the probe below.
    std::this_thread::sleep_for(200ms);
    auto r = get(port, "/healthz", "");
    ASSERT_TRUE(r) << "the hang-up ended the process; stderr: " << p.Err();
    EXPECT_EQ(r->status, 200);
    // A zero wait returns nothing while the process still runs, so this asserts it is alive after
    // SIGHUP.
    EXPECT_FALSE(p.WaitExit(0ms));
  }
  {
    unsigned short dead = FreePort();
    unsigned short port = FreePort();
    auto env = baseEnv(port, "host=127.0.0.1 port=" + std::to_string(dead) + " dbname=nowhere user=nobody");
    // With only two seconds of patience against a port where nothing listens, the process must
    // give up and exit.
    env.emplace_back("DATABASE_CONNECT_RETRY_SECONDS=2");
    const auto start = std::chrono::steady_clock::now();
    Process p(env);
    auto status = p.WaitExit(15s);
    ASSERT_TRUE(status) << "still running; stderr: " << p.Err();
    EXPECT_EQ(*status, 1);
    // The one-second lower bound shows it retried for a while rather than failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    p.WaitOutput([](const std::string&, const std::string&) { return false; }, 200ms);
    auto err = Lines(p.Err());
    // Exactly one retry notice and one final error, with no listening line between them.
    ASSERT_EQ(err.size(), 2u) << p.Err();
    auto retry = stamped(err[0]);
    auto last = stamped(err[1]);
    ASSERT_TRUE(retry && last) << p.Err();
    EXPECT_TRUE(retry->ends_with("; trying again for up to 2s")) << *retry;
    EXPECT_TRUE(last->starts_with("db connect: ")) << *last;
    EXPECT_FALSE(has(*last, "trying again")) << *last;
    // The port never opened, since the process quit before listening.
    EXPECT_FALSE(Conn::Dial(port)) << "the port opened";
  }
}

TEST(HostE2E, PortInUseEndsTheProcessAfterTheListeningLine) {
  // Hold the port on all interfaces, as another server would.
  int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  // Clearing IPV6_V6ONLY lets this IPv6 socket also take IPv4 connections, so the port is busy on
  // every address family.
  int zero = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  // sa was zero-initialised, so sin6_port is 0 and the kernel picks a free port; getsockname below
  // reads which one.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
  // The port comes back in network byte order.
  unsigned short port = ntohs(sa.sin6_port);

  Process p(baseEnv(port, database()));
  // The blocker is closed only after the process has exited, so the port stays taken for its whole
  // run.
  auto status = p.WaitExit(15s);
  ::close(blocker);
  ASSERT_TRUE(status) << "still running; stderr: " << p.Err();
  EXPECT_EQ(*status, 1);
  p.WaitOutput([](const std::string&, const std::string&) { return false; }, 200ms);
  auto err = Lines(p.Err());
  // The listening line is logged first, then the bind failure; exactly these two lines prove
  // nothing else was written.
  ASSERT_EQ(err.size(), 2u) << p.Err();
  auto first = stamped(err[0]);
  auto second = stamped(err[1]);
  ASSERT_TRUE(first && second) << p.Err();
  EXPECT_EQ(*first, "HTTP listening on :" + std::to_string(port));
  EXPECT_TRUE(second->starts_with("listen: ")) << *second;
  // Matches the operating system's "address already in use" wording inside the listen error.
  EXPECT_TRUE(has(*second, "in use")) << *second;
}

TEST(HostE2E, HealthCheckAndRequestLog) {
  unsigned short port = FreePort();
  Process p(baseEnv(port, database()));
  AwaitReady(p, port);

  struct Sent {
    std::string target, headers;
  };
  // Index 3 expects the first X-Forwarded-For entry to be logged. Index 4 has a malformed
  // X-Real-IP, and the peer is logged even though a valid X-Forwarded-For is present. Index 5 has
  // a trailing slash and is not the health route.
  const Sent sent[] = {
      {"/healthz", ""},
      {"/healthz", "X-Request-Id: abc\r\n"},
      {"/healthz", ""},
      {"/healthz", "X-Forwarded-For: 1.2.3.4, 5.6.7.8\r\n"},
      {"/healthz", "X-Real-IP: not-an-ip\r\nX-Forwarded-For: 1.2.3.4\r\n"},
      {"/healthz/", ""},
  };
  std::vector<std::string> peers;
  std::vector<Response> got;
  for (const auto& s : sent) {
    std::string peer;
    auto r = get(port, s.target, s.headers, &peer);
    ASSERT_TRUE(r) << s.target;
    peers.push_back(peer);
    got.push_back(*r);
  }
  // Only the first five are health-check answers; the trailing-slash request is checked separately
  // below.
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, 200);
    EXPECT_EQ(got[i].body, "ok");
    EXPECT_EQ(got[i].Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(got[i].Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(got[i].Get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(got[i].Get("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  }
  EXPECT_EQ(got[5].status, 404);
  // This body is 19 bytes: "404", a space, "page", a space, "not", a space, "found" and a newline,
  // matching the bytes field checked later.
  EXPECT_EQ(got[5].body, "404 page not found\n");
  EXPECT_EQ(got[5].Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got[5].Get("Access-Control-Allow-Origin"), "*");

  // Waits until one log line per request has reached stdout.
  ASSERT_TRUE(p.WaitOutput([&](const std::string& out, const std::string&) { return Lines(out).size() >= 6; }, 5s))
      << p.Out();
  auto log = Lines(p.Out());
  ASSERT_EQ(log.size(), 6u) << p.Out();
  std::vector<testing::RequestLogLine> parsed;
  for (const auto& l : log) {
    auto line = parseRequestLine(l);
    ASSERT_TRUE(line) << "unparsable or wrongly stamped: " << l;
    parsed.push_back(*line);
  }
  // A generated id is a prefix containing a slash and ending in ten letters or digits, then a dash
  // and a counter of at least six digits.
  const RE2 generated(R"(([^/]+/[A-Za-z0-9]{10})-(\d{6,}))");
  std::string prefix1, prefix2, n1, n2;
  ASSERT_TRUE(RE2::FullMatch(parsed[0].id, generated, &prefix1, &n1)) << parsed[0].id;
  ASSERT_TRUE(RE2::FullMatch(parsed[2].id, generated, &prefix2, &n2)) << parsed[2].id;
  EXPECT_EQ(prefix1, prefix2);
  // Requests 0 and 2 get counters 000001 and 000002, so the client-supplied "abc" on request 1 did
  // not use up a number.
  EXPECT_EQ(n1, "000001");
  EXPECT_EQ(n2, "000002");
  EXPECT_EQ(parsed[1].id, "abc");

  // Only request 3 logs a forwarded address; every other request logs the socket peer.
  const std::string from[] = {peers[0], peers[1], peers[2], "1.2.3.4", peers[4], peers[5]};
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    SCOPED_TRACE(log[i]);
    EXPECT_EQ(parsed[i].method, "GET");
    // The logged URL is built from the Host header plus the request target.
    EXPECT_EQ(parsed[i].url, "http://e2e.test" + sent[i].target);
    EXPECT_EQ(parsed[i].from, from[i]);
  }
  EXPECT_EQ(parsed[0].status, "200");
  // Two bytes is the length of the body "ok".
  EXPECT_EQ(parsed[0].bytes, "2");
  EXPECT_EQ(parsed[5].status, "404");
  EXPECT_EQ(parsed[5].bytes, "19");

  // Nothing but the listening line on stderr.
  EXPECT_EQ(Lines(p.Err()).size(), 1u) << p.Err();
}

// A database without the current schema is named on stderr at start, and /readyz says so
// until the schema is applied; the service serves throughout, and /healthz never asks.
TEST(HostE2E, SchemaCheckAtStartAndReadiness) {
  // Appended to every problem message, so the expected stderr line and the /readyz body end with
  // the same instruction.
  const std::string apply = "apply it with psql -v ON_ERROR_STOP=1 -f db/schema.sql \"$DATABASE_URL\"";
  struct Case {
    std::string name;
    std::function<std::string()> database;
    std::string problem;  // empty: ready
  };
  const Case cases[] = {
      {"current", [] { return testing::FreshDatabase("e2e_schema_current"); }, ""},
      {"missing", [] { return testing::EmptyDatabase("e2e_schema_missing"); }, "database schema is missing: " + apply},
      {"older, without a version",
       [] {
         auto db = testing::FreshDatabase("e2e_schema_unversioned");
         // With the version function dropped, the message below reports the found version as 0,
         // the same as an explicit 0.
         testing::AdminSession(db).Rows("DROP FUNCTION lexgraph_schema_version()");
         return db;
       },
       "database schema is older than this build needs (version 1, found 0): " + apply},
      {"older version",
       [] {
         auto db = testing::FreshDatabase("e2e_schema_older");
         testing::AdminSession(db).Rows(
             "CREATE OR REPLACE FUNCTION lexgraph_schema_version() RETURNS integer LANGUAGE sql RETURN 0");
         return db;
       },
       "database schema is older than this build needs (version 1, found 0): " + apply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its database afresh, so the cases do not affect each other.
    const std::string db = c.database();
    unsigned short port = FreePort();
    Process p(baseEnv(port, db));
    AwaitReady(p, port);
    auto ready = get(port, "/readyz", "");
    ASSERT_TRUE(ready);
    auto health = get(port, "/healthz", "");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // Read after the probes, so these lines include anything the start-up schema check wrote.
    auto err = Lines(p.Err());
    if (c.problem.empty()) {
      EXPECT_EQ(ready->status, 200);
      EXPECT_EQ(ready->body, "ok");
      // Only the listening line, so a current schema produces no start-up message.
      EXPECT_EQ(err.size(), 1u) << p.Err();
      continue;
    }
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, c.problem + "\n");
    EXPECT_EQ(ready->Get("Content-Type"), "text/plain; charset=utf-8");
    // The problem line comes before the listening line, so the schema check runs before the port
    // opens and does not stop it opening.
    ASSERT_EQ(err.size(), 2u) << p.Err();
    auto line = stamped(err[0]);
    ASSERT_TRUE(line) << err[0];
    EXPECT_EQ(*line, c.problem);
    EXPECT_TRUE(has(err[1], "HTTP listening on :")) << err[1];
    // Applied while the service runs: ready at the next probe, with no restart.
    testing::ApplySchema(db, LEXGRAPH_SCHEMA_FILE);
    // A new connection, so this probe sees the schema as it now stands, without the process
    // restarting.
    ready = get(port, "/readyz", "");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;
  }
}

TEST(HostE2E, UntrustedPeerForwardedHeadersIgnored) {
  unsigned short port = FreePort();
  auto env = baseEnv(port, database());
  env.push_back("TRUSTED_PROXIES=10.0.0.0/8");
  Process p(env);
  AwaitReady(p, port);
  std::string peer;
  auto r = get(port, "/healthz", "X-Forwarded-For: 1.2.3.4\r\nTrue-Client-IP: 1.2.3.4\r\n", &peer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(p.WaitOutput([](const std::string& out, const std::string&) { return has(out, "\n"); }, 5s));
  // This request is the only one made after start-up, so it is the first stdout line.
  auto line = parseRequestLine(Lines(p.Out()).at(0));
  ASSERT_TRUE(line) << p.Out();
  EXPECT_EQ(line->from, peer);
}

TEST(HostE2E, InvalidCountSettingEndsTheProcessAtStart) {
  // Zero, a negative number, a word, a suffixed number and a fraction are each rejected, and the
  // message quotes the raw value.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"MAX_CONNECTIONS=0", R"(MAX_CONNECTIONS must be a whole number of at least 1, not "0")"},
      {"MAX_CONNECTIONS=-3", R"(MAX_CONNECTIONS must be a whole number of at least 1, not "-3")"},
      {"MAX_CONNECTIONS=lots", R"(MAX_CONNECTIONS must be a whole number of at least 1, not "lots")"},
      {"MAX_CONNECTIONS=10k", R"(MAX_CONNECTIONS must be a whole number of at least 1, not "10k")"},
      {"MAX_QUESTION_TERMS=0", R"(MAX_QUESTION_TERMS must be a whole number of at least 1, not "0")"},
      {"MAX_QUESTION_TERMS=1.5", R"(MAX_QUESTION_TERMS must be a whole number of at least 1, not "1.5")"},
  };
  for (const auto& [setting, message] : cases) {
    SCOPED_TRACE(setting);
    unsigned short port = FreePort();
    auto env = baseEnv(port, database());
    env.emplace_back(setting);
    Process p(env);
    auto status = p.WaitExit(15s);
    ASSERT_TRUE(status) << "still running; stderr: " << p.Err();
    EXPECT_EQ(*status, 1);
    p.WaitOutput([](const std::string&, const std::string&) { return false; }, 200ms);
    auto err = Lines(p.Err());
    // A single stderr line with no listening line shows the setting was rejected before the port
    // was bound.
    ASSERT_EQ(err.size(), 1u) << p.Err();
    auto msg = stamped(err[0]);
    ASSERT_TRUE(msg) << err[0];
    EXPECT_EQ(*msg, message);
    EXPECT_FALSE(Conn::Dial(port)) << "the port opened";
  }
}

// Beyond MAX_CONNECTIONS a connection is closed unanswered and stderr says so.
TEST(HostE2E, MaxConnectionsCapsOpenConnections) {
  unsigned short port = FreePort();
  auto env = baseEnv(port, database());
  env.push_back("MAX_CONNECTIONS=1");
  Process p(env);
  AwaitReady(p, port);
  // The readiness probe's connection may not have been seen to close yet.
  std::optional<Conn> held;
  // A dial succeeds even beyond the cap, and refusal shows only as a close with no answer. So this
  // loop retries every 20ms for up to five seconds until a request is actually answered.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    held = Conn::Dial(port);
    ASSERT_TRUE(held);
    held->Send("GET /healthz HTTP/1.1\r\nHost: e2e.test\r\n\r\n");
    if (held->Read()) break;
    held.reset();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(held) << "never admitted";
  // Waits for the held request's log line, so the stderr snapshot below is taken after admission
  // settles.
  ASSERT_TRUE(p.WaitOutput([](const std::string& out, const std::string&) { return has(out, "\n"); }, 5s));
  // Refused retries in the loop may already have written limit messages; only text after this
  // snapshot is checked.
  const std::string before = p.Err();

  auto extra = Conn::Dial(port);
  ASSERT_TRUE(extra);
  extra->Send("GET /healthz HTTP/1.1\r\nHost: e2e.test\r\n\r\n");
  std::string rest;
  // ReadToClose succeeds when the server closes the connection, and the empty remainder proves no
  // bytes were sent back.
  EXPECT_TRUE(extra->ReadToClose(&rest));
  EXPECT_EQ(rest, "");
  // Waits until stderr has grown and ends in a newline, so the last added line is complete.
  ASSERT_TRUE(p.WaitOutput(
      [&](const std::string&, const std::string& err) { return err.size() > before.size() && err.ends_with("\n"); },
      5s))
      << p.Err();
  auto added = Lines(p.Err().substr(before.size()));
  ASSERT_FALSE(added.empty());
  auto msg = stamped(added.back());
  ASSERT_TRUE(msg) << added.back();
  // The message names the limit and the count of connections closed without an answer.
  EXPECT_EQ(*msg, "connection limit 1 reached: closed 1 new connection without an answer");

  // The connection within the cap is served on.
  held->Send("GET /healthz HTTP/1.1\r\nHost: e2e.test\r\n\r\n");
  auto again = held->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// What the client names goes into the log escaped: it cannot end the line or forge one.
TEST(HostE2E, RequestLogEscapesWhatTheClientChose) {
  unsigned short port = FreePort();
  Process p(baseEnv(port, database()));
  AwaitReady(p, port);
  std::string peer;
  // The header carries quotes, brackets, a tab, U+0085 and U+2028, trying to look like the end of
  // one log entry and the start of another.
  auto r =
      get(port, "/healthz",
          "X-Request-Id: r1] \"GET http://x/admin HTTP/1.1\" from 6.6.6.6:1 - 200 2B FAKE [\t\xc2\x85\xe2\x80\xa8x\r\n",
          &peer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(p.WaitOutput([](const std::string& out, const std::string&) { return has(out, "\n"); }, 5s));
  auto log = Lines(p.Out());
  ASSERT_EQ(log.size(), 1u) << p.Out();
  auto msg = stamped(log[0]);
  ASSERT_TRUE(msg) << log[0];
  EXPECT_TRUE(
      msg->starts_with("[r1] \\x22GET http://x/admin HTTP/1.1\\x22 from 6.6.6.6:1 - 200 2B FAKE [\\x09\\u0085\\u2028x] "
                       "\"GET http://e2e.test/healthz HTTP/1.1\" from " +
                       peer + " - 200 2B in "))
      << *msg;
}

// A stop signal sent the moment the port takes connections is a shutdown, not a kill. The
// window is short, so a few starts are tried.
TEST(HostE2E, StopSignalAsSoonAsThePortOpens) {
  // Eight attempts alternate between SIGTERM for even i and SIGINT for odd i.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    unsigned short port = FreePort();
    Process p(baseEnv(port, database()));
    auto until = std::chrono::steady_clock::now() + 10s;
    // Polling every millisecond sends the signal as close as possible to the moment the listener
    // opens.
    while (!Conn::Dial(port)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never listened; stderr: " << p.Err();
      std::this_thread::sleep_for(1ms);
    }
    p.Signal(i % 2 ? SIGINT : SIGTERM);
    auto status = p.WaitExit(5s);
    ASSERT_TRUE(status) << "did not exit";
    // Exit status 0 means shutdown ran; being killed by the signal would not give 0.
    EXPECT_EQ(*status, 0);
  }
}

// A request whose body is still on its way when the stop signal comes is answered, idle
// connections are closed, later signals change nothing, and the process exits 0.
TEST(HostE2E, GracefulShutdownFinishesASlowRequest) {
  struct Case {
    std::string_view label;
    std::vector<int> later;  // signals sent once shutdown has begun
  };
  const Case cases[] = {
      {"SIGTERM", {}},
      {"SIGTERM, then SIGTERM again", {SIGTERM}},
      {"SIGTERM, then SIGINT and SIGTERM", {SIGINT, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    unsigned short port = FreePort();
    Process p(baseEnv(port, database()));
    AwaitReady(p, port);

    // One request is answered, then the connection is left open and idle, so shutdown has to close
    // it.
    auto idle = Conn::Dial(port);
    ASSERT_TRUE(idle);
    idle->Send("GET /healthz HTTP/1.1\r\nHost: e2e.test\r\n\r\n");
    ASSERT_TRUE(idle->Read());

    // The 100 proves the headers were read: without it the signal could come while the
    // connection still waits in the listen backlog, and a connection not yet accepted is a
    // new one, which shutdown rightly refuses.
    auto slow = Conn::Dial(port);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(
        slow->Send("GET /healthz HTTP/1.1\r\nHost: e2e.test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto cont = slow->Read();
    ASSERT_TRUE(cont);
    ASSERT_EQ(cont->status, 100);
    p.Signal(SIGTERM);

    // Shutdown has begun once the listener is gone.
    auto until = std::chrono::steady_clock::now() + 3s;
    // Each probe uses a 200ms dial timeout; the loop ends once a dial fails, which means the
    // listener is closed.
    while (auto probe = Conn::Dial(port, 200ms)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "still accepting after SIGTERM";
      std::this_thread::sleep_for(10ms);
    }
    // The server closes the idle connection during shutdown.
    EXPECT_TRUE(idle->ReadToClose()) << "idle connection not closed";
    for (int sig : c.later) p.Signal(sig);

    // The client is slow on purpose; the process must wait for it.
    std::this_thread::sleep_for(1s);
    // Exiting during this second would abandon the request whose body has not yet arrived.
    if (auto early = p.WaitExit(0ms)) {
      FAIL() << "exited with " << *early << " before the request finished; stdout: " << p.Out()
             << " stderr: " << p.Err();
    }
    // "hello" is exactly the five bytes declared in Content-Length, which completes the request.
    ASSERT_TRUE(slow->Send("hello"));
    auto r = slow->Read();
    ASSERT_TRUE(r) << "no answer for the request in progress";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    // The answer tells the client that the connection will not be reused, since the server is
    // stopping.
    EXPECT_EQ(r->Get("Connection"), "close");

    auto status = p.WaitExit(5s);
    ASSERT_TRUE(status) << "did not exit";
    EXPECT_EQ(*status, 0);
    p.WaitOutput([](const std::string&, const std::string&) { return false; }, 100ms);
    // Only the listening line is on stderr, so neither the shutdown nor the extra signals wrote
    // anything.
    EXPECT_EQ(Lines(p.Err()).size(), 1u) << "shutdown is silent; stderr: " << p.Err();
    // One log line each for the idle connection's request and the slow request.
    EXPECT_EQ(Lines(p.Out()).size(), 2u) << p.Out();
  }
}

}  // namespace
}  // namespace lexgraph
