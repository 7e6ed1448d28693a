// The process and request logs: their formats, what a client can put in them, and the
// lines the server writes.
#include "internal/platform/web/log.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/web/middleware.hpp"
#include "internal/platform/web/server_fixture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/request_log.hpp"

namespace lexgraph::web {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::ParseRequestLogLine;
using testing::ZoneScope;

// The units step from ns to µs, ms and s below a minute; from a minute up, hours, minutes and
// seconds are written with every lower field present even when zero, so 60s is "1m0s". Fractions
// keep every digit they need and drop trailing zeros, so 1s plus 1ns keeps nine places. A negative
// value gets a leading minus. The most negative count, which has no positive counterpart, must
// still format.
TEST(FormatDuration, LargestFittingUnitWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {12500ns, "12.5µs"},
      {41200ns, "41.2µs"},
      {1001ns, "1.001µs"},
      {3250000ns, "3.25ms"},
      {1050000ns, "1.05ms"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {125s, "2m5s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 30min + 2500ms, "1h30m2.5s"},
      {-1500ms, "-1.5s"},
      {-850ns, "-850ns"},
      {25h + 1s, "25h0m1s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  // Each case streams its raw nanosecond count so that a failure names its input.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
}

// The prefix follows the process's local zone, not UTC.
TEST(LogPrefix, LocalDateAndTime) {
  using namespace std::chrono;
  // t is 04:41:05 UTC, so the expected local times below are that clock shifted by each zone's
  // offset.
  auto t = sys_days{year{2025} / 3 / 7} + 4h + 41min + 5s;
  {
    ZoneScope zone("XYZ-5");  // five hours east of UTC
    EXPECT_EQ(LogPrefix(time_point_cast<system_clock::duration>(t)), "2025/03/07 09:41:05 ");
  }
  {
    ZoneScope zone("XYZ+6");  // crosses back into the previous day
    // 04:41 minus six hours is 22:41, so the date part must follow the zone as well as the time
    // part.
    EXPECT_EQ(LogPrefix(time_point_cast<system_clock::duration>(t)), "2025/03/06 22:41:05 ");
  }
}

TEST(RequestIDPrefix, HostSlashTenCharsDrawnAnew) {
  char host[256] = {};
  // Passing one byte less than the buffer keeps the last zero byte, so host stays terminated even
  // if the name is cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto p = RequestIDPrefix();
    std::string name, chars;
    // The ten characters are only letters and digits because RequestIDPrefix drops the two base64
    // symbols that are not.
    ASSERT_TRUE(RE2::FullMatch(p, R"(([^/]+)/([A-Za-z0-9]{10}))", &name, &chars)) << p;
    EXPECT_EQ(name, host);
    seen.insert(chars);
  }
  // Ten characters of 62 repeat only when the random source is broken.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(EscapeLogText, Table) {
  struct Case {
    std::string_view label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ordinary identifier", "host/AbC0123xyz-000042", "host/AbC0123xyz-000042"},
      {"spaces, brackets and punctuation kept", "a b [c] {d} <e> 'f' ~!@#$%^&*()_+=|:;,./?-",
       "a b [c] {d} <e> 'f' ~!@#$%^&*()_+=|:;,./?-"},
      {"quote", "a\"b", "a\\x22b"},
      {"backslash", "a\\b", "a\\x5cb"},
      {"an escape already written stays text", "\\x41", "\\x5cx41"},
      {"tab", "a\tb", "a\\x09b"},
      {"CR LF", "a\r\nb", "a\\x0d\\x0ab"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"unit separator", "\x1f", "\\x1f"},
      {"DEL", "\x7f", "\\x7f"},
      {"UTF-8 letters kept", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 1\xc2\xb5s",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 1\xc2\xb5s"},
      {"no-break space kept",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"C1 first", "\xc2\x80", "\\u0080"},
      {"NEL",
       "a\xc2\x85"
       "b",
       "a\\u0085b"},
      {"C1 last", "\xc2\x9f", "\\u009f"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"neighbours of the separators kept", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"byte that is never UTF-8",
       "a\xff"
       "b",
       "a\\xffb"},
      {"lone continuation byte", "\x80", "\\x80"},
      {"lead byte without its continuation", "\xc3(", "\\xc3("},
      {"truncated at the end", "\xe2\x80", "\\xe2\\x80"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"overlong NEL", "\xe0\x82\x85", "\\xe0\\x82\\x85"},
  };
  // The label names the failing case.
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.in), c.want) << c.label;
}

TEST(RequestLogHead, EscapesWhatTheClientChoseAndNothingElse) {
  // The scheme comes from the tls flag, and the target follows the host directly. The head ends
  // with " - ", waiting for the tail. Spaces and brackets in the target pass through unescaped.
  EXPECT_EQ(RequestLogHead("abc-000001", "GET", false, "svc.test:8080", "/p?q=a b&r=[1]", "HTTP/1.1", "1.2.3.4:5"),
            "[abc-000001] \"GET http://svc.test:8080/p?q=a b&r=[1] HTTP/1.1\" from 1.2.3.4:5 - ");
  EXPECT_EQ(RequestLogHead("i\"d", "POST", true, "h\nx", "/\xc2\x85", "HTTP/1.0", "[::1]:9"),
            "[i\\x22d] \"POST https://h\\x0ax/\\u0085 HTTP/1.0\" from [::1]:9 - ");
}

// ---------------------------------------------------------------- the request log

TEST_F(ServerTest, RequestLogLines) {
  Start();
  struct Sent {
    std::string headers;
    std::string target = "/healthz";
    std::string method = "GET";
  };
  // Each entry goes out on its own connection, so the peer address differs per request. The
  // trailing comments name the rule each entry exercises.
  const Sent sent[] = {
      {""},                                                       // generated id 1
      {"X-Request-Id: abc\r\n"},                                  // given id
      {""},                                                       // generated id 2
      {"X-Forwarded-For: 1.2.3.4, 5.6.7.8\r\n"},                  // first forwarded entry
      {"X-Real-IP: not-an-ip\r\nX-Forwarded-For: 1.2.3.4\r\n"},   // chosen header unusable
      {"True-Client-IP: 2001:db8::7\r\nX-Real-IP: 9.9.9.9\r\n"},  // first header wins
      {"X-Real-IP: \r\nX-Forwarded-For: 5.6.7.8\r\n"},            // empty counts as absent
      {"X-Forwarded-For: 1.2.3.4 ,5.6.7.8\r\n"},                  // no trimming before the comma
      {"", "/nowhere?x=1"},                                       // 404
      {"", "/anything", "OPTIONS"},                               // 204, no body
      {"", "/panic"},                                             // 500
  };
  std::vector<std::string> peers;
  // stderr is captured as well so that the report from /panic stays out of the test output; its
  // text is not checked here.
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  for (const auto& s : sent) {
    auto c = dial();
    peers.push_back(c.LocalAddr());
    c.Send(s.method + " " + s.target + " HTTP/1.1\r\nHost: svc.test:8080\r\n" + s.headers + "\r\n");
    // Reading each response before sending the next request is what lets log line i be matched
    // with sent[i].
    ASSERT_TRUE(c.Read());
  }
  auto log = Lines(out.Stop());
  err.Stop();
  ASSERT_EQ(log.size(), std::size(sent)) << ::testing::PrintToString(log);

  std::vector<testing::RequestLogLine> parsed;
  for (const auto& l : log) {
    auto p = ParseRequestLogLine(l);
    ASSERT_TRUE(p) << "unparsable log line: " << l;
    parsed.push_back(*p);
  }
  // Generated identifiers are "<host>/<ten chars>-<counter>". The counters 000001 and 000002 show
  // that the request carrying its own identifier used no number.
  const RE2 generated(R"(([^/]+/[A-Za-z0-9]{10})-(\d{6,}))");
  std::string prefix1, prefix2, n1, n2;
  ASSERT_TRUE(RE2::FullMatch(parsed[0].id, generated, &prefix1, &n1)) << parsed[0].id;
  ASSERT_TRUE(RE2::FullMatch(parsed[2].id, generated, &prefix2, &n2)) << parsed[2].id;
  EXPECT_EQ(prefix1, prefix2);
  EXPECT_EQ(n1, "000001");
  EXPECT_EQ(n2, "000002");
  EXPECT_EQ(parsed[1].id, "abc");

  const std::string wantFrom[] = {peers[0],  peers[1], peers[2], "1.2.3.4", peers[4], "2001:db8::7",
                                  "5.6.7.8", peers[7], peers[8], peers[9],  peers[10]};
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    SCOPED_TRACE(log[i]);
    EXPECT_EQ(parsed[i].from, wantFrom[i]);
    EXPECT_EQ(parsed[i].method, sent[i].method);
    EXPECT_EQ(parsed[i].url, "http://svc.test:8080" + sent[i].target);
    EXPECT_EQ(parsed[i].proto, "HTTP/1.1");
  }
  EXPECT_EQ(parsed[0].status, "200");
  EXPECT_EQ(parsed[0].bytes, "2");
  EXPECT_EQ(parsed[8].status, "404");
  EXPECT_EQ(parsed[8].bytes, "19");
  // OPTIONS is answered by the CORS stage with 204 and no body, and the recovered 500 has an empty
  // body, so both log zero bytes.
  EXPECT_EQ(parsed[9].status, "204");
  EXPECT_EQ(parsed[9].bytes, "0");
  EXPECT_EQ(parsed[10].status, "500");
  EXPECT_EQ(parsed[10].bytes, "0");
}

TEST_F(ServerTest, RequestsTheServerRejectsAreLoggedToo) {
  ServerOptions opts;
  // A fixed prefix makes the generated identifiers predictable, so the expected id of each
  // rejected request can be written out.
  opts.requestIDs = std::make_shared<RequestIDs>("host/abcdefghij");
  Start(opts);
  FdCapture out(STDOUT_FILENO);
  const struct {
    std::string raw;
    int status;
    std::string method, url, id;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nX-Request-Id: smug\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\nabc",
       400, "POST", "http://t/echo", "smug"},
      {"GET /healthz HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431, "GET",
       "http://t/healthz", "host/abcdefghij-000001"},
      {"GARBAGE\r\n\r\n", 400, "-", "http://", "host/abcdefghij-000002"},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(c.raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  auto log = Lines(out.Stop());
  ASSERT_EQ(log.size(), std::size(cases)) << ::testing::PrintToString(log);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(log[i]);
    if (cases[i].method == "-") {  // nothing of the request could be read
      // When nothing could be parsed, the method and protocol are "-" and the URL is the bare
      // scheme.
      EXPECT_TRUE(RE2::PartialMatch(log[i], R"(\[host/abcdefghij-000002\] "- http:// -" from \S+ - 400 \d+B in )"));
      continue;
    }
    auto p = ParseRequestLogLine(log[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, std::to_string(cases[i].status));
    EXPECT_EQ(p->method, cases[i].method);
    EXPECT_EQ(p->url, cases[i].url);
    EXPECT_EQ(p->id, cases[i].id);
  }
}

// A client cannot end the line early or write a second one through what it chooses.
TEST_F(ServerTest, RequestLogLineCannotBeForged) {
  Start();
  // The identifier carries a whole fake line tail, then a tab, a C1 control and a line separator.
  // Raw, these could close the bracket early or start a line a log reader would split on.
  const std::string forged = "r1] \"GET http://x/admin HTTP/1.1\" from 6.6.6.6:1 - 200 2B in 1\xc2\xb5s FAKE [";
  const std::string id = forged + "\t\xc2\x85\xe2\x80\xa8x";
  const std::string host = "svc\xe2\x80\xa9test";
  const std::string target = "/nowhere?q=\"\\\xff";
  FdCapture out(STDOUT_FILENO);
  auto c = dial();
  std::string peer = c.LocalAddr();
  c.Send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nX-Request-Id: " + id + "\r\n\r\n");
  auto r = c.Read();
  auto log = Lines(out.Stop());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  // The quotes, tab, NEL and line separator are escaped, while the valid UTF-8 inside the forged
  // text is kept as it is.
  const std::string escapedID =
      "r1] \\x22GET http://x/admin HTTP/1.1\\x22 from 6.6.6.6:1 - 200 2B in 1\xc2\xb5s FAKE [\\x09\\u0085\\u2028x";
  const std::string want = "[" + escapedID +
                           "] \"GET http://svc\\u2029test/nowhere?q=\\x22\\x5c\\xff HTTP/1.1\" from " + peer +
                           " - 404 19B in ";
  // The date prefix, the exact escaped head and tail, then any duration text.
  EXPECT_TRUE(RE2::FullMatch(log[0], R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + RE2::QuoteMeta(want) + R"(\S+)"))
      << log[0];
  for (std::string_view raw : {"\t", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff"}) {
    EXPECT_EQ(log[0].find(raw), std::string::npos) << ::testing::PrintToString(std::string(raw));
  }
  // The only raw quotes left are the two around the request itself.
  EXPECT_EQ(std::count(log[0].begin(), log[0].end(), '"'), 2) << log[0];
}

}  // namespace
}  // namespace lexgraph::web
