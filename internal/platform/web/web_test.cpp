// The service host in process: a real Server with the real middleware chain, spoken to
// over raw sockets so that every byte of framing is under the test's control.
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/asio.hpp"
#include "internal/platform/web/framing.hpp"
#include "internal/platform/web/log.hpp"
#include "internal/platform/web/middleware.hpp"
#include "internal/platform/web/router.hpp"
#include "internal/platform/web/server.hpp"
#include "tests/support/env.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/request_log.hpp"

namespace lexgraph::web {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::ParseRequestLogLine;
using testing::ZoneScope;
using testing::client::Conn;
using testing::client::Response;

// ---------------------------------------------------------------- pure helpers

TEST(FormatDuration, LargestFittingUnitWithoutTrailingZeros) {
  // Each row pairs a duration with the exact text FormatDuration must give; every row is checked
  // on its own, so one wrong row does not hide the others.
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // The rows pin the unit choice and the trimming: 12500ns is 12.5 in microseconds, so "12.5µs";
  // 1001ns keeps all three decimals as "1.001µs"; 125s splits into "2m5s"; whole hours still print
  // "0m0s". The minimum nanoseconds value is the one count whose magnitude does not fit in a
  // signed 64-bit value, so negating it first would overflow; its row checks the sign at that
  // edge.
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
  // The raw count is streamed on failure so a broken row can be told apart from its neighbours.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
}

// The prefix follows the process's local zone, not UTC.
TEST(LogPrefix, LocalDateAndTime) {
  using namespace std::chrono;
  // 04:41:05 UTC on the given date; sys_days plus hours, minutes and seconds gives a
  // seconds-precision time point.
  auto t = sys_days{year{2025} / 3 / 7} + 4h + 41min + 5s;
  {
    // In a POSIX TZ string the offset sign is inverted, so "XYZ-5" is UTC+5: 04:41:05 becomes
    // 09:41:05 on the same day.
    ZoneScope zone("XYZ-5");  // five hours east of UTC
    // The cast brings the seconds-precision time point to system_clock's own duration before it is
    // passed to LogPrefix.
    EXPECT_EQ(LogPrefix(time_point_cast<system_clock::duration>(t)), "2025/03/07 09:41:05 ");
  }
  {
    // "XYZ+6" is UTC-6: 04:41:05 minus six hours is 22:41:05 on the day before, so the date part
    // must move back too.
    ZoneScope zone("XYZ+6");  // crosses back into the previous day
    EXPECT_EQ(LogPrefix(time_point_cast<system_clock::duration>(t)), "2025/03/06 22:41:05 ");
  }
}

// Draws twenty prefixes and checks both their form and that the random part differs every time.
TEST(RequestIDPrefix, HostSlashTenCharsDrawnAnew) {
  // Zero-filled and passed one byte short, so the name stays NUL-terminated even if gethostname
  // truncates it, which POSIX leaves unterminated.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto p = RequestIDPrefix();
    std::string name, chars;
    // FullMatch anchors both ends: the host part runs up to the single slash, and exactly ten
    // ASCII letters or digits must follow, nothing more.
    ASSERT_TRUE(RE2::FullMatch(p, R"(([^/]+)/([A-Za-z0-9]{10}))", &name, &chars)) << p;
    EXPECT_EQ(name, host);
    // Only the random part is collected; the host part is the same in every draw.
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
  // Escaping the backslash itself keeps the output unambiguous: an input that already reads like
  // an escape, such as the four characters of "\x41", comes out as "\x5cx41" and cannot be
  // mistaken for one.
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
  // The label is printed on failure because many inputs hold bytes that print badly.
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.in), c.want) << c.label;
}

TEST(RequestLogHead, EscapesWhatTheClientChoseAndNothingElse) {
  EXPECT_EQ(RequestLogHead("abc-000001", "GET", false, "svc.test:8080", "/p?q=a b&r=[1]", "HTTP/1.1", "1.2.3.4:5"),
            "[abc-000001] \"GET http://svc.test:8080/p?q=a b&r=[1] HTTP/1.1\" from 1.2.3.4:5 - ");
  EXPECT_EQ(RequestLogHead("i\"d", "POST", true, "h\nx", "/\xc2\x85", "HTTP/1.0", "[::1]:9"),
            "[i\\x22d] \"POST https://h\\x0ax/\\u0085 HTTP/1.0\" from [::1]:9 - ");
}

// Decisions are made byte by byte: the same verdict and position whatever the split.
TEST(HeaderScan, SameVerdictHoweverSplit) {
  // Pos names the end of the header when complete, the offending byte when bad, and how far the
  // scan got when more input is needed.
  struct Case {
    std::string_view label;
    std::string in;
    Scan want;
    std::size_t pos;  // the end of the header, or the offending byte
  };
  // Worked positions: "complete" ends at 27, which is 16 bytes of request line, 9 of Host line and
  // 2 of blank line, leaving "body" unread; "bare LF" stops at 14, the LF straight after the
  // 14-byte "GET / HTTP/1.1"; "NUL" stops at 5, just past "GET /".
  const Case cases[] = {
      {"complete", "GET / HTTP/1.1\r\nHost: t\r\n\r\nbody", Scan::complete, 27},
      {"tab in a value", "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", Scan::complete, 26},
      {"obs-text in a value", "GET / HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n", Scan::complete, 25},
      {"unfinished", "GET / HTTP/1.1\r\nHost: t\r\n", Scan::more, 25},
      {"bare LF", "GET / HTTP/1.1\nHost: t\n\n", Scan::bad, 14},
      {"bare CR", "GET / HTTP/1.1\r\nHost: t\rX: y\r\n\r\n", Scan::bad, 24},
      {"fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Scan::bad, 22},
      {"NUL", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), Scan::bad, 5},
      {"DEL", "GET / HTTP/1.1\r\nX: \x7f\r\n\r\n", Scan::bad, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    // First the whole input is fed in one call.
    HeaderScan whole;
    EXPECT_EQ(whole.Feed(c.in, 1024), c.want);
    EXPECT_EQ(whole.Pos(), c.pos);
    // Then growing prefixes are fed, each call handing over the buffer from its start to n, so the
    // scanner has to carry on from where it stopped and must not count bytes it has already seen
    // twice.
    HeaderScan bytes;
    Scan got = Scan::more;
    // The loop stops at the first verdict that is not more, just as a reader would stop asking for
    // more bytes.
    for (std::size_t n = 1; n <= c.in.size() && got == Scan::more; ++n)
      got = bytes.Feed(std::string_view(c.in).substr(0, n), 1024);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(bytes.Pos(), c.pos);
  }
  // With a limit of 20 the scanner returns more and Pos stops at 20 without looking further; more
  // with Pos equal to the limit is how an over-long header shows through Feed.
  HeaderScan limited;
  EXPECT_EQ(limited.Feed("GET / HTTP/1.1\r\nHost: t\r\n\r\n", 20), Scan::more);
  EXPECT_EQ(limited.Pos(), 20u);
}

// Unlike HeaderScan, ChunkScan is handed only the bytes not yet taken away and is told through
// Consumed how many the caller dropped, so Pos counts from the start of what is still held.
TEST(ChunkScan, SameVerdictHoweverSplit) {
  struct Case {
    std::string_view label;
    std::string in;
    Scan want;
    std::size_t pos;  // where the body ends, or the offending byte
  };
  // Worked positions: "plain" ends at 15, which is 3 for the size line, 7 for "hello" and its CR
  // LF, 3 for the last-chunk line and 2 for the blank line, leaving "NEXT"; "size past 64 bits"
  // has 17 hex digits, and the seventeenth, at index 16, is refused; in "data without CR LF" the X
  // at index 5 sits where CR should be.
  const Case cases[] = {
      {"plain", "5\r\nhello\r\n0\r\n\r\nNEXT", Scan::complete, 15},
      {"data holding CR LF and quotes", "4\r\n\r\n\"\n\r\n0\r\n\r\n", Scan::complete, 14},
      {"extensions and trailer", "2;a=\"x;\\\"y\";b\r\nhi\r\n0\r\nT: v\r\n\r\n", Scan::complete, 30},
      {"unfinished", "5\r\nhel", Scan::more, 6},
      {"quoted LF", "2;a=\"\n\"\r\nhi\r\n0\r\n\r\n", Scan::bad, 5},
      {"quoted CR LF", "2;a=\"\r\n\"\r\nhi\r\n0\r\n\r\n", Scan::bad, 5},
      {"tab in the line", "2\t;a=b\r\nhi\r\n0\r\n\r\n", Scan::bad, 1},
      {"LF alone ending the line", "2\nhi\r\n0\r\n\r\n", Scan::bad, 1},
      {"no size", ";a\r\nhi\r\n0\r\n\r\n", Scan::bad, 3},
      {"size past 64 bits", "10000000000000000\r\n", Scan::bad, 16},
      {"data without CR LF", "2\r\nhiX", Scan::bad, 5},
      {"LF alone in the trailer", "0\r\nT: v\n\r\n", Scan::bad, 7},
      {"folded trailer", "0\r\nT: v\r\n w\r\n\r\n", Scan::bad, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    ChunkScan whole(1024);
    EXPECT_EQ(whole.Feed(c.in), c.want);
    EXPECT_EQ(whole.Pos(), c.pos);
    // A byte at a time, the caller taking each byte away once seen, as the parser does.
    ChunkScan bytes(1024);
    Scan got = Scan::more;
    std::size_t taken = 0;
    // taken is incremented once more after the deciding Feed, so on exit it is one past the
    // deciding byte.
    for (; taken < c.in.size() && got == Scan::more; ++taken) {
      got = bytes.Feed(std::string_view(c.in).substr(taken, 1));
      if (got == Scan::more) bytes.Consumed(1);
    }
    EXPECT_EQ(got, c.want);
    // The deciding byte sits at index taken - 1, and Pos is counted from it: for "plain" the last
    // LF is at 14 and Pos is 1, so 15; for "tab in the line" the tab is at 1 and Pos is 0, so 1.
    // When the input runs out with more, taken equals its length, such as 6 for "unfinished".
    EXPECT_EQ(got == Scan::more ? taken : taken - 1 + bytes.Pos(), c.pos);
  }
  ChunkScan longLine(1024);
  // A chunk line longer than kMaxLine is refused, and Pos equal to kMaxLine places the refusal at
  // the first byte past the allowed length.
  EXPECT_EQ(longLine.Feed("1;a=" + std::string(ChunkScan::kMaxLine, 'x')), Scan::bad);
  EXPECT_EQ(longLine.Pos(), ChunkScan::kMaxLine);
  // The constructor's argument bounds the trailer: the trailer field here is longer than 16 bytes
  // on its own, so the chunk is refused.
  ChunkScan bigTrailer(16);
  EXPECT_EQ(bigTrailer.Feed("0\r\nX-Long: " + std::string(20, 'v') + "\r\n\r\n"), Scan::bad);
}

// The returned value must equal the new soft limit, and the soft limit must equal the hard one.
TEST(OpenFileLimit, RaisedToTheHardLimit) {
  auto got = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // With an unlimited hard limit the soft limit cannot be expected to match it, so that case is
  // not checked.
  if (now.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
    EXPECT_EQ(got, now.rlim_cur);
  }
}

// Across five descriptor limits and three loop counts the cap must leave room for the rest of the
// process and still use most of the limit.
TEST(DefaultMaxConnections, LeavesRoomForTheRestOfTheProcess) {
  for (std::uint64_t limit : {256u, 1024u, 4096u, 65536u, 1048576u}) {
    for (std::size_t loops : {1u, 2u, 16u}) {
      SCOPED_TRACE(::testing::Message() << "limit " << limit << ", " << loops << " loops");
      auto cap = DefaultMaxConnections(limit, loops);
      // the pool's 10, the standard streams, the listener, 3 per loop, and a tenth to spare
      EXPECT_LE(cap + 10 + 3 + 1 + 3 * loops + limit / 10, limit);
      // With the same numbers the lower bound is 768 - 64 - 8 = 696, so the reserve may not grow
      // past about a quarter of the limit.
      EXPECT_GE(cap, limit * 3 / 4 - 64 - 4 * loops);
    }
  }
  // Even when the reserve takes the whole limit, or the limit is zero, the cap stays at 1.
  EXPECT_EQ(DefaultMaxConnections(50, 1), 1u);  // still serves, if barely
  EXPECT_EQ(DefaultMaxConnections(0, 1), 1u);
  // The largest 64-bit limit must not overflow in the arithmetic; the cap must still come out
  // above 2^30.
  EXPECT_GT(DefaultMaxConnections(std::numeric_limits<std::uint64_t>::max(), 4), 1u << 30);
}

TEST(TrustedProxies, ParseAndTrust) {
  struct Case {
    // The empty string stands for the list built by Default, not for a parsed empty list.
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
    // value() throws on a list that fails to parse, so a bad list among these rows would end the
    // test with an exception.
    auto t = c.list.empty() ? TrustedProxies::Default() : TrustedProxies::Parse(c.list).value();
    EXPECT_EQ(t.Trusts(c.peer), c.want) << "list \"" << c.list << "\" peer " << c.peer;
  }
  // Refused lists: prefix lengths past 32 or 128, empty, negative or followed by junk, a host
  // name, one bad entry among good ones, and an address with three parts.
  for (std::string_view bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "localhost",
                               "10.0.0.0/8,nonsense", "1.2.3"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad).has_value()) << bad;
  }
}

// ---------------------------------------------------------------- fd capture

// Redirects a file descriptor into a temporary file, so the logs written with write(2)
// can be read back.
class FdCapture {
 public:
  // Open stdio buffers are flushed before the swap so that earlier output goes to the old target;
  // the old descriptor is kept in saved_ for Stop.
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd);
    ::dup2(::fileno(file_), fd);
  }
  // Not copyable: two objects holding the same saved_ would restore and close it twice.
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // The destructor restores the descriptor even when a fatal assertion leaves the test early. Two
  // captures of the same descriptor must stop in reverse order, because each one restores whatever
  // the descriptor pointed to when it began.
  ~FdCapture() { Stop(); }

  // Stop can be called more than once; after the first call it only returns the text read then.
  std::string Stop() {
    if (saved_ < 0) return text_;
    // The flush makes stdio output written during the capture reach the temporary file before the
    // descriptor is put back.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    // The file is read from its start, since the redirected writes left the position at its end.
    std::fseek(file_, 0, SEEK_SET);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) text_.append(chunk, n);
    std::fclose(file_);
    return text_;
  }

 private:
  int fd_;
  // -1 marks a capture that has already been stopped.
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// ---------------------------------------------------------------- the server fixture

// What the handlers saw, handed to the test thread.
class Observed {
 public:
  // The notification is sent while the lock is held, so a waiter cannot miss an item added between
  // its check and its wait.
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // n counts from zero; returns nullopt if fewer than n + 1 items arrive within the limit. The
  // predicate also covers items added before the wait began and spurious wake-ups.
  std::optional<std::string> WaitNth(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return items_.size() > n; })) return std::nullopt;
    // A copy is returned while the lock is held, since the vector may grow under another thread
    // right after.
    return items_[n];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// Waits for the request's context to end (at most 5 s) and reports why it ended.
Task<void> wait(Observed* obs, Request& req, ResponseWriter& w) {
  // Five seconds is the upper bound on the wait; the timer only ends early through the cancel
  // hook.
  asio::steady_timer t(co_await asio::this_coro::executor, 5s);
  // The subscription is kept in a local so it lasts across the await below; ending the context
  // cancels the timer and wakes the coroutine.
  auto sub = req.Context.OnCancel([&t] { t.cancel(); });
  // If the context has already ended there is nothing to wait for.
  if (!req.Context.Done()) {
    boost::system::error_code ec;
    // redirect_error turns the cancellation into an error code in ec instead of an exception
    // escaping the handler.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The reason text, such as "context canceled", is what the tests compare; "not cancelled" means
  // the full five seconds ran out.
  obs->Add(req.Context.Done() ? req.Context.Reason() : "not cancelled");
  // Written after the context ended; ContextCancelledAtTheWriteDeadline checks that none of it
  // reaches the client.
  w.Write("late");
}

// Counts each time /smuggled is served, so the framing tests can tell whether a request following
// a refused one was acted on.
Task<void> countSmuggled(std::atomic<int>* served, ResponseWriter& w) {
  ++*served;
  w.Write("smuggled");
  co_return;
}

// A complete, valid request, appended after another request to show whether the connection goes on
// to the next one.
constexpr std::string_view kSmuggled = "GET /healthz HTTP/1.1\r\nHost: smuggled\r\n\r\n";

class ServerTest : public ::testing::Test {
 protected:
  // Builds the routes, starts listening on a kernel-chosen port and runs the io_context on its own
  // thread; every ServerTest calls it first, with its own options.
  void Start(ServerOptions opts = {}, TrustedProxies trusted = TrustedProxies::Default()) {
    router_ = std::make_unique<Router>();
    // RequestID and RealIP are listed before Logger, and the log lines the tests check carry both
    // the request id and the client address RealIP chose.
    router_->Use({RequestID(RequestIDPrefix()), RealIP(std::move(trusted)), Logger(), Recoverer()});
    router_->Use({Cors()});
    router_->Handle("GET", "/healthz", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("ok");
      co_return;
    });
    // Echoes the body, so a framing case shows exactly which bytes the server took as the body.
    router_->Handle("POST", "/echo", [](Request& req, ResponseWriter& w) -> Task<void> {
      w.Write(req.Body);
      co_return;
    });
    router_->Handle("POST", "/size", [](Request& req, ResponseWriter& w) -> Task<void> {
      w.Write(std::to_string(req.Body.size()));
      co_return;
    });
    // Lists header field names in the order received; the trailer case uses it to show that
    // trailer fields never join the header.
    router_->Handle("POST", "/fields", [](Request& req, ResponseWriter& w) -> Task<void> {
      std::string names;
      for (const auto& [name, value] : req.Header.All()) {
        if (!names.empty()) names += ",";
        names += name.View();
      }
      w.Write(names);
      co_return;
    });
    // The handler forwards to a plain coroutine that takes the pointer as an argument: a lambda's
    // captures live in the lambda object, not in the coroutine frame, and may be gone before the
    // coroutine ends.
    router_->Handle("GET", "/smuggled",
                    [served = &smuggled_](Request&, ResponseWriter& w) { return countSmuggled(served, w); });
    router_->Handle("PUT", "/multi", [](Request&, ResponseWriter&) -> Task<void> { co_return; });
    router_->Handle("DELETE", "/multi", [](Request&, ResponseWriter&) -> Task<void> { co_return; });
    // The co_return below makes the lambda a coroutine, so the exception comes out through the
    // task, as one thrown mid-handler would.
    router_->Handle("GET", "/panic", [](Request&, ResponseWriter&) -> Task<void> {
      throw std::runtime_error("handler exploded on purpose");
      co_return;
    });
    // 8 MiB, 8 << 20 bytes: too large to fit in socket buffers, which the write-deadline,
    // departure and budget tests rely on.
    router_->Handle("GET", "/big", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write(std::string(8 << 20, 'x'));
      co_return;
    });
    // An int, not a std::exception, checks the report path for exceptions that have no message.
    router_->Handle("GET", "/panic-int", [](Request&, ResponseWriter&) -> Task<void> {
      throw 42;
      co_return;
    });
    // The same forwarding pattern as /smuggled, for the same reason.
    router_->Handle("GET", "/wait", [obs = &observed_](Request& req, ResponseWriter& w) { return wait(obs, req, w); });
    // Routes on the mounted router are matched against the path after the mount prefix, so both
    // "/api/v1/query" and "/api/v1/query/" arrive at "/".
    auto api = std::make_shared<Router>();
    api->Handle("POST", "/", [](Request& req, ResponseWriter& w) -> Task<void> {
      // req.Path is the path after the prefix, so the answer reads "query /".
      w.Write("query " + req.Path);
      co_return;
    });
    api->Handle("POST", "/ingest", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("ingest");
      co_return;
    });
    api->Handle("GET", "/units/{id}", [](Request& req, ResponseWriter& w) -> Task<void> {
      w.Write("unit " + std::string(req.Param("id")));
      co_return;
    });
    router_->Mount("/api/v1/query", api);

    // Port "0" lets the kernel choose a free port, read back through Port once Listen succeeds.
    opts.port = "0";
    server_ = std::make_unique<Server>(ioc_, opts, router_->Build());
    auto listening = server_->Listen();
    // A failing ASSERT here returns only from Start; the test body then goes on with port_ still 0
    // and its own checks fail.
    ASSERT_TRUE(listening.has_value()) << listening.error().message();
    port_ = server_->Port();
    server_->Serve();
    // The work guard in work_ keeps run() from returning while the server has nothing to do.
    runner_ = std::thread([this] { ioc_.run(); });
  }

  // Tests that never reached Start have no thread to join and no server to stop.
  void TearDown() override {
    if (!runner_.joinable()) return;
    // Shutdown runs on the server's own io_context; the test thread waits on a future so a
    // shutdown that hangs shows up as a failure, not a hung test.
    auto done = asio::co_spawn(ioc_, server_->Shutdown(1s), asio::use_future);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "shutdown did not finish";
    // The guard is released and the context stopped before joining, or run() would never return.
    work_.reset();
    ioc_.stop();
    runner_.join();
  }

  // A failed dial records a non-fatal failure and returns a default Conn, so the test reports the
  // failure instead of ending at once.
  Conn dial(std::chrono::milliseconds timeout = 5s) {
    auto c = Conn::Dial(port_, timeout);
    if (!c) ADD_FAILURE() << "cannot connect to port " << port_;
    return c ? std::move(*c) : Conn{};
  }

  // One request on a new connection.
  std::optional<Response> roundTrip(std::string_view raw, bool head = false) {
    // A new connection per call, so no state is left over from another request.
    auto c = dial();
    if (!c.Send(raw)) return std::nullopt;
    // head tells Read that the answer has no body, whatever its Content-Length says.
    return c.Read(head);
  }

  // Declared first so that it is destroyed last, after server_ and router_, which were built on
  // it.
  asio::io_context ioc_;
  // Keeps ioc_.run() busy until TearDown resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::unique_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  // The port the kernel chose, set by Start.
  unsigned short port_ = 0;
  Observed observed_;
  std::atomic<int> smuggled_{0};  // times /smuggled was served
};

// The CORS headers must be present with exactly these values, error answers included.
void expectCors(const Response& r, const std::string& label) {
  EXPECT_EQ(r.Get("Access-Control-Allow-Origin"), "*") << label;
  EXPECT_EQ(r.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type") << label;
  EXPECT_EQ(r.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS") << label;
}

// ---------------------------------------------------------------- routing answers

TEST_F(ServerTest, RouterAnswers) {
  Start();
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
    std::vector<std::string> allow;
    // Set for 404s, whose body is the plain-text error text.
    bool plainError = false;  // the plain-text error form
  };
  // 19 bytes long, the Content-Length the HEAD and log tests expect for a 404.
  const std::string notFound = "404 page not found\n";
  // The rules shown by these rows: a known path with the wrong method gets 405 listing the
  // registered methods in Allow, and an unknown method gets 405 with no Allow; methods are
  // case-sensitive; paths match exactly, so a trailing slash, another case or a doubled slash
  // gives 404; and OPTIONS gets 204 on any target, "*" included.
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
    // A HEAD answer must be read without a body.
    bool head = c.method == "HEAD";
    auto r = roundTrip(
        std::string(c.method) + " " + std::string(c.target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
        head);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, c.status) << label;
    EXPECT_EQ(r->body, c.body) << label;
    // Allow values are compared in order: the /multi row expects PUT before DELETE, the order they
    // were registered.
    EXPECT_EQ(r->All("Allow"), c.allow) << label;
    expectCors(*r, label);
    if (c.plainError) {
      EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(r->Get("X-Content-Type-Options"), "nosniff") << label;
    }
    if (c.status == 200 && c.body == "ok") {
      EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8") << label;
    }
    // 405 and 204 answers have no body, so no Content-Type either.
    if (c.status == 405 || c.status == 204) {
      EXPECT_EQ(r->Get("Content-Type"), "") << label;
    }
  }
}

// The 404 for HEAD reports the 19 bytes its GET would carry but sends none.
TEST_F(ServerTest, HeadAnswerCarriesTheLengthButNoBody) {
  Start();
  auto c = dial();
  // The second request is pipelined right behind; if any body bytes followed the HEAD answer, the
  // next Read would parse them as the start of the next answer.
  c.Send("HEAD /nowhere HTTP/1.1\r\nHost: t\r\n\r\n" + std::string(kSmuggled));
  auto r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->Get("Content-Length"), "19");
  auto next = c.Read();  // a body sent after all would be read here as the next answer
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "ok");
}

// ---------------------------------------------------------------- framing

// Each attack is followed on the same connection by a request for /smuggled: when the
// attack is refused, that request must never be served, however the bytes arrive.
constexpr std::string_view kSmuggledRequest = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

// What must follow the first answer on the wire.
enum class Then {
  Closed,      // one answer, then the connection ends
  ServesNext,  // the following request is answered on its own, as a second answer
};
// One raw request with the answer it must get and what must happen to the connection afterwards.
struct FramingCase {
  std::string label;
  std::string raw;
  int status;
  // Compared only for answers under 300; error bodies are not fixed by this table.
  std::string body;  // checked for 2xx only
  Then then;
};

// Builds the table from shared pieces; each raw request is sent with kSmuggledRequest appended.
std::vector<FramingCase> framingCases() {
  const std::string host = "Host: t\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\n" + host;
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
  // 70 KiB of value, over the 64 KiB header limit; fineHeader below, at 60 KiB, stays under it.
  const std::string bigHeader = "X-Filler: " + std::string(70 * 1024, 'a') + "\r\n";
  const std::string fineHeader = "X-Filler: " + std::string(60 * 1024, 'a') + "\r\n";
  const std::string nul(1, '\0');
  // A refused case defaults to 400, has no body to check, and must close the connection.
  auto refused = [](std::string label, std::string raw, int status = 400) {
    return FramingCase{std::move(label), std::move(raw), status, "", Then::Closed};
  };
  // A served case answers 200 and, unless told otherwise, must go on to answer the next request.
  auto served = [](std::string label, std::string raw, std::string body, Then then = Then::ServesNext) {
    return FramingCase{std::move(label), std::move(raw), 200, std::move(body), then};
  };
  return {
      // accepted framings; the request that follows on the wire must be answered on its own
      served("content-length", post + "Content-Length: 5\r\n\r\nhello", "hello"),
      served("chunked", chunked + chunkedHello, "hello"),
      served("chunked in another case", post + "Transfer-Encoding: Chunked\r\n\r\n" + chunkedHello, "hello"),
      served("chunked after blanks", post + "Transfer-Encoding: \t chunked \r\n\r\n" + chunkedHello, "hello"),
      served("equal duplicate lengths", post + "Content-Length: 5, 5\r\n\r\nhello", "hello"),
      served("60 KiB of headers", "GET /healthz HTTP/1.1\r\n" + host + fineHeader + "\r\n", "ok"),
      served("HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", "ok", Then::Closed),
      served("HTTP/1.0 keep-alive", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "ok"),
      served("HTTP/1.1 close", "GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "ok", Then::Closed),
      served("absolute-form target", "GET http://t/healthz HTTP/1.1\r\n" + host + "\r\n", "ok"),
      served("chunk sizes with leading zeros and capitals", chunked + "0005\r\nhello\r\nA\r\n0123456789\r\n000\r\n\r\n",
             "hello0123456789"),
      served("chunk extensions", chunked + "5;a=b ; c=\"q \\\" x\";d\r\nhello\r\n0;e=f\r\n\r\n", "hello"),
      served("empty chunked body", chunked + "0\r\n\r\n", ""),
      // trailer fields are read and dropped: neither framing nor identity comes from them
      served("trailer fields dropped",
             "POST /fields HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                 "5\r\nhello\r\n0\r\nX-Forwarded-For: 6.6.6.6\r\nHost: evil\r\n\r\n",
             "Host,Transfer-Encoding"),
      // refused after the headers
      refused("gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunkedHello),
      refused("chunked not final", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunkedHello),
      refused("chunked then identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunkedHello),
      refused("identity", post + "Transfer-Encoding: identity\r\n\r\n"),
      refused("xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + chunkedHello),
      refused("chunked in quotes", post + "Transfer-Encoding: \"chunked\"\r\n\r\n" + chunkedHello),
      refused("chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHello),
      refused("two chunked fields",
              post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHello),
      refused("chunked then identity fields",
              post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + chunkedHello),
      refused("chunked then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunkedHello),
      refused("length then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHello),
      refused("length 0 with chunked", post + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHello),
      refused("gzip with length", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"),
      refused("space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n" + chunkedHello),
      refused("tab before the colon", post + "Transfer-Encoding\t: chunked\r\n\r\n" + chunkedHello),
      refused("vertical tab before chunked", post + "Transfer-Encoding: \vchunked\r\n\r\n" + chunkedHello),
      refused("conflicting lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"),
      refused("conflicting lengths in one field", post + "Content-Length: 5, 6\r\n\r\nhello!"),
      refused("negative length", post + "Content-Length: -1\r\n\r\n"),
      refused("plus-signed length", post + "Content-Length: +5\r\n\r\nhello"),
      refused("hex length", post + "Content-Length: 0x5\r\n\r\nhello"),
      refused("length with exponent", post + "Content-Length: 5e0\r\n\r\nhello"),
      refused("empty length", post + "Content-Length: \r\n\r\n"),
      refused("length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\nhello"),
      refused("no Host", "GET /healthz HTTP/1.1\r\n\r\n"),
      refused("two Hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
      // the header's bytes
      refused("bare LF line endings", "GET /healthz HTTP/1.1\n" + std::string("Host: t\n\n")),
      refused("bare LF after a field", "GET /healthz HTTP/1.1\r\nHost: t\nX-A: b\r\n\r\n"),
      refused("bare LF ending the header", "GET /healthz HTTP/1.1\r\nHost: t\r\n\n"),
      refused("bare CR in the request line", "GET /healthz\rHTTP/1.1\r\n" + host + "\r\n"),
      refused("bare CR in a field", "GET /healthz HTTP/1.1\r\nHost: t\rX-A: b\r\n\r\n"),
      refused("folded field", "GET /healthz HTTP/1.1\r\n" + host + "X-A: b\r\n c\r\n\r\n"),
      refused("folded transfer-encoding", post + "Transfer-Encoding: gzip\r\n\tchunked\r\n\r\n" + chunkedHello),
      refused("field line starting with a space", "GET /healthz HTTP/1.1\r\n Host: t\r\n" + host + "\r\n"),
      refused("NUL in the target", "GET /heal" + nul + "thz HTTP/1.1\r\n" + host + "\r\n"),
      refused("NUL in a field value", "GET /healthz HTTP/1.1\r\n" + host + "X-A: a" + nul + "b\r\n\r\n"),
      refused("NUL in a field name", "GET /healthz HTTP/1.1\r\n" + host + "X-" + nul + "A: b\r\n\r\n"),
      refused("DEL in a field value", "GET /healthz HTTP/1.1\r\n" + host + "X-A: a\x7f" + "b\r\n\r\n"),
      refused("escape byte in Host", "GET /healthz HTTP/1.1\r\nHost: t\x1b[2J\r\n\r\n"),
      refused("space in a field name", "GET /healthz HTTP/1.1\r\n" + host + "X A: b\r\n\r\n"),
      refused("empty field name", "GET /healthz HTTP/1.1\r\n" + host + ": b\r\n\r\n"),
      refused("header without colon", "GET /healthz HTTP/1.1\r\n" + host + "Broken header\r\n\r\n"),
      // the request line
      refused("request line without version", "GET /healthz\r\n" + host + "\r\n"),
      refused("request line with extra word", "GET /healthz HTTP/1.1 x\r\n" + host + "\r\n"),
      refused("request line with bad version", "GET /healthz HTTP/x.1\r\n" + host + "\r\n"),
      refused("unsupported version", "GET /healthz HTTP/2.0\r\n" + host + "\r\n"),
      refused("space in the target", "GET /heal thz HTTP/1.1\r\n" + host + "\r\n"),
      refused("tab between method and target", "GET\t/healthz HTTP/1.1\r\n" + host + "\r\n"),
      refused("method with a separator", "G@T /healthz HTTP/1.1\r\n" + host + "\r\n"),
      refused("empty method", " /healthz HTTP/1.1\r\n" + host + "\r\n"),
      refused("two spaces after the method", "GET  /healthz HTTP/1.1\r\n" + host + "\r\n"),
      // chunk lines
      refused("bad chunk size", chunked + "zz\r\nhello\r\n0\r\n\r\n"),
      refused("chunk size past 64 bits", chunked + "10000000000000005\r\nhello\r\n0\r\n\r\n"),
      refused("negative chunk size", chunked + "-5\r\nhello\r\n0\r\n\r\n"),
      refused("chunk size with a sign", chunked + "+5\r\nhello\r\n0\r\n\r\n"),
      refused("LF alone after the chunk size", chunked + "5\nhello\r\n0\r\n\r\n"),
      refused("quoted LF in a chunk extension", chunked + "2;a=\"\n\"\r\nhi\r\n0\r\n\r\n"),
      refused("quoted CR in a chunk extension", chunked + "2;a=\"\r\"\r\nhi\r\n0\r\n\r\n"),
      refused("quoted CRLF in a chunk extension", chunked + "2;a=\"\r\n\"\r\nhi\r\n0\r\n\r\n"),
      refused("quoted NUL in a chunk extension", chunked + "2;a=\"" + nul + "\"\r\nhi\r\n0\r\n\r\n"),
      refused("quoted tab in a chunk extension", chunked + "2;a=\"\t\"\r\nhi\r\n0\r\n\r\n"),
      refused("quoted DEL in a chunk extension", chunked + "2;a=\"\x7f\"\r\nhi\r\n0\r\n\r\n"),
      refused("escaped LF in a chunk extension", chunked + "2;a=\"\\\n\"\r\nhi\r\n0\r\n\r\n"),
      refused("quote left open in a chunk extension", chunked + "2;a=\"x\r\nhi\r\n0;b=\"\r\n\r\n"),
      refused("quoted LF in the last chunk", chunked + "5\r\nhello\r\n0;a=\"\n\"\r\n\r\n"),
      refused("chunk line over 4 KiB", chunked + "5;a=" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n"),
      refused("chunk data longer than its size", chunked + "5\r\nhello!\r\n0\r\n\r\n"),
      refused("chunk data without its CRLF", chunked + "5\r\nhello0\r\n\r\n"),
      refused("no final CRLF", chunked + "5\r\nhello\r\n0\r\n"),
      refused("chunk size over the body limit", chunked + "1000001\r\nhello\r\n0\r\n\r\n", 413),
      // trailers
      refused("length in the trailer", chunked + "5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n"),
      refused("transfer-encoding in the trailer", chunked + "5\r\nhello\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n"),
      refused("folded trailer", chunked + "5\r\nhello\r\n0\r\nX-A: b\r\n c\r\n\r\n"),
      refused("LF alone in the trailer", chunked + "5\r\nhello\r\n0\r\nX-A: b\n\r\n"),
      // limits
      refused("headers over 64 KiB", "GET /healthz HTTP/1.1\r\n" + host + bigHeader + "\r\n", 431),
      refused("request line over 64 KiB", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431),
      refused("length over 16 MiB", post + "Content-Length: 16777217\r\n\r\n", 413),
  };
}

// The request-log line without what differs from run to run: date, identifier, peer and
// duration.
std::string logShape(std::string_view line) {
  std::string s(line);
  // The leading date, time and bracketed id are removed, and so is the space after them.
  RE2::Replace(&s, R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[^\]]*\] )", "");
  // The peer address is replaced, leaving " from - ".
  RE2::Replace(&s, R"( from \S+ - )", " from - ");
  // The trailing duration is removed.
  RE2::Replace(&s, R"( in \S+$)", "");
  return s;
}

// Every framing case runs against one server, in order.
class FramingTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions opts;
    // A fixed request-id prefix in place of the host-and-random one.
    opts.requestIDs = std::make_shared<RequestIDs>("host/abcdefghij");
    Start(opts);
  }

  // Sends one case (whole, or a byte at a time with pauses), checks the answers and that
  // /smuggled was served only when the case says so; returns the request-log lines.
  std::vector<std::string> run(const FramingCase& c, bool byteByByte) {
    // Captures stdout, where the request-log lines are written, for this case only.
    FdCapture out(STDOUT_FILENO);
    // The counter is shared across the cases, so only the change during this case is checked.
    const int smuggledBefore = smuggled_.load();
    auto conn = dial();
    if (byteByByte) {
      // Stops early once an answer is waiting, unless the next request is to be served.
      sendSlowly(conn, c.raw, true);
      // For a ServesNext case the first answer is already waiting, so stopping at an answer would
      // never send the next request; it stops early only when the connection is expected to close.
      sendSlowly(conn, kSmuggledRequest, c.then == Then::Closed);
    } else {
      conn.Send(c.raw + std::string(kSmuggledRequest));
    }
    auto r = conn.Read();
    EXPECT_TRUE(r) << "no answer";
    if (r) {
      EXPECT_EQ(r->status, c.status);
      if (c.status < 300) {
        EXPECT_EQ(r->body, c.body);
      }
      // Every error answer must announce the close.
      if (c.status >= 400) {
        EXPECT_EQ(r->Get("Connection"), "close");
      }
    }
    // The following request must come back as its own 200 answer and be counted exactly once.
    if (c.then == Then::ServesNext) {
      auto next = conn.Read();
      EXPECT_TRUE(next) << "the following request was not answered";
      if (next) {
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(next->body, "smuggled");
      }
      EXPECT_EQ(smuggled_.load(), smuggledBefore + 1);
    } else {
      // After the first answer the server must send nothing more and must close the connection,
      // and the following request must never reach its handler.
      std::string rest;
      EXPECT_TRUE(conn.ReadToClose(&rest)) << "connection left open";
      EXPECT_EQ(rest, "") << "bytes after the first request were answered";
      EXPECT_EQ(smuggled_.load(), smuggledBefore) << "the following request was served";
    }
    conn.Close();
    std::vector<std::string> shapes;
    // Stop before reading the lines, so all of this case's output has been flushed to the file.
    for (const auto& l : Lines(out.Stop())) shapes.push_back(logShape(l));
    return shapes;
  }

  // Sends one byte per write, so the server sees the request split at every possible point.
  static void sendSlowly(Conn& conn, std::string_view data, bool stopAtAnswer) {
    // About 1 ms between bytes; a large request pauses less often, so that none takes long.
    const std::size_t every = std::max<std::size_t>(1, data.size() / 400);
    for (std::size_t i = 0; i < data.size(); ++i) {
      // A zero timeout makes poll a check that never blocks.
      pollfd p{conn.fd(), POLLIN, 0};
      if (stopAtAnswer && ::poll(&p, 1, 0) > 0) return;
      // A failed send means the server has closed; the remaining bytes are dropped.
      if (!conn.Send(data.substr(i, 1))) return;
      if ((i + 1) % every == 0) std::this_thread::sleep_for(1ms);
    }
  }
};

// Every case sent whole: one log line when the connection closes after the first answer, two when
// the next request is served as well.
TEST_F(FramingTest, FramingTable) {
  for (const auto& c : framingCases()) {
    SCOPED_TRACE(c.label);
    auto log = run(c, false);
    EXPECT_EQ(log.size(), c.then == Then::ServesNext ? 2u : 1u) << ::testing::PrintToString(log);
  }
}

// The same answers and the same log lines when every byte comes on its own.
TEST_F(FramingTest, FramingTableByteByByte) {
  // The same cases sent both ways must give the same log lines once run-to-run details are
  // removed.
  for (const auto& c : framingCases()) {
    SCOPED_TRACE(c.label);
    auto whole = run(c, false);
    auto slow = run(c, true);
    EXPECT_EQ(slow, whole);
    ASSERT_FALSE(slow.empty());
    // The first line must carry the case's status right after " - ".
    EXPECT_TRUE(RE2::PartialMatch(slow.front(), " - " + std::to_string(c.status) + " ")) << slow.front();
  }
}

TEST_F(ServerTest, DefaultBodyLimitIsSixteenMiB) {
  Start();
  // 16 << 20 is 16777216 bytes, exactly the limit; the framing table shows that 16777217 gets 413.
  const std::size_t limit = 16u << 20;
  auto c = dial();
  // Headers and body are sent separately, so the 16 MiB body is read as a stream after the header
  // is parsed.
  ASSERT_TRUE(c.Send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n"));
  ASSERT_TRUE(c.Send(std::string(limit, 'b')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(limit));
}

// A limit of 1000 bytes: a chunked body of exactly 1000 is served, and one byte more gets 413.
TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
  ServerOptions opts;
  opts.bodyLimit = 1000;
  Start(opts);
  // 3e8 in hex is 1000, so this single chunk sits exactly at the limit.
  auto small = roundTrip("POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                         std::string(1000, 'b') + "\r\n0\r\n\r\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, "1000");

  auto c = dial();
  // The extra one-byte chunk takes the total to 1001; the request appended after it must never be
  // answered.
  c.Send("POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'b') +
         "\r\n1\r\nb\r\n0\r\n\r\n" + std::string(kSmuggled));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Get("Connection"), "close");
  std::string rest;
  EXPECT_TRUE(c.ReadToClose(&rest));
  EXPECT_EQ(rest, "");
}

// ---------------------------------------------------------------- Expect: 100-continue

TEST_F(ServerTest, ExpectContinue) {
  // Each block uses a new connection so its outcome is not affected by the others.
  Start();
  {
    SCOPED_TRACE("accepted: 100 before the body, then the answer");
    auto c = dial();
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // The interim 100 arrives as its own response, before any body is sent.
    auto cont = c.Read();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    ASSERT_TRUE(c.Send("hello"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    // Keep-alive goes on, and the next request brings no second 100.
    ASSERT_TRUE(c.Send(kSmuggled));
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
  {
    SCOPED_TRACE("too large: 413 without waiting for the body");
    auto c = dial();
    // 16777217 is one byte past the 16 MiB default, refused from the header alone.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 16777217\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(c.ReadToClose());
  }
  {
    SCOPED_TRACE("bad framing: 400, no 100");
    auto c = dial();
    // No Host header, so the request is refused from its framing before any 100 is sent.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.ReadToClose());
  }
  {
    SCOPED_TRACE("nothing to continue: no 100 for an empty body");
    auto c = dial();
    // With a zero-length body there is nothing to wait for, so the first answer is the final 200.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// ---------------------------------------------------------------- the request log

TEST_F(ServerTest, RequestLogLines) {
  // Every request comes from loopback, which the default proxy list covers, so the forwarding
  // headers are honoured here.
  Start();
  struct Sent {
    std::string headers;
    std::string target = "/healthz";
    std::string method = "GET";
  };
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
  FdCapture out(STDOUT_FILENO);
  // Captures stderr as well, where the /panic request writes its report.
  FdCapture err(STDERR_FILENO);
  for (const auto& s : sent) {
    auto c = dial();
    // The client's local address is the peer the server sees, logged when no forwarding header is
    // used.
    peers.push_back(c.LocalAddr());
    c.Send(s.method + " " + s.target + " HTTP/1.1\r\nHost: svc.test:8080\r\n" + s.headers + "\r\n");
    ASSERT_TRUE(c.Read());
  }
  auto log = Lines(out.Stop());
  err.Stop();
  // One line per request, errors included.
  ASSERT_EQ(log.size(), std::size(sent)) << ::testing::PrintToString(log);

  std::vector<testing::RequestLogLine> parsed;
  for (const auto& l : log) {
    auto p = ParseRequestLogLine(l);
    ASSERT_TRUE(p) << "unparsable log line: " << l;
    parsed.push_back(*p);
  }
  // Generated ids are the prefix, a dash and a counter of at least six zero-padded digits.
  const RE2 generated(R"(([^/]+/[A-Za-z0-9]{10})-(\d{6,}))");
  std::string prefix1, prefix2, n1, n2;
  ASSERT_TRUE(RE2::FullMatch(parsed[0].id, generated, &prefix1, &n1)) << parsed[0].id;
  ASSERT_TRUE(RE2::FullMatch(parsed[2].id, generated, &prefix2, &n2)) << parsed[2].id;
  EXPECT_EQ(prefix1, prefix2);
  // Rows 0 and 2 get 1 and 2: the supplied id between them used no number from the counter.
  EXPECT_EQ(n1, "000001");
  EXPECT_EQ(n2, "000002");
  EXPECT_EQ(parsed[1].id, "abc");

  // Index by index this follows the comments on sent: forwarded addresses where a usable header
  // was given, the peer address everywhere else.
  const std::string wantFrom[] = {peers[0],  peers[1], peers[2], "1.2.3.4", peers[4], "2001:db8::7",
                                  "5.6.7.8", peers[7], peers[8], peers[9],  peers[10]};
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    SCOPED_TRACE(log[i]);
    EXPECT_EQ(parsed[i].from, wantFrom[i]);
    EXPECT_EQ(parsed[i].method, sent[i].method);
    // The logged URL is built from the http scheme, the Host header and the target as sent.
    EXPECT_EQ(parsed[i].url, "http://svc.test:8080" + sent[i].target);
    EXPECT_EQ(parsed[i].proto, "HTTP/1.1");
  }
  EXPECT_EQ(parsed[0].status, "200");
  // The bytes field is the body length: 2 for "ok", 19 for the 404 text, 0 for the 204 and for the
  // empty 500.
  EXPECT_EQ(parsed[0].bytes, "2");
  EXPECT_EQ(parsed[8].status, "404");
  EXPECT_EQ(parsed[8].bytes, "19");
  EXPECT_EQ(parsed[9].status, "204");
  EXPECT_EQ(parsed[9].bytes, "0");
  EXPECT_EQ(parsed[10].status, "500");
  EXPECT_EQ(parsed[10].bytes, "0");
}

TEST_F(ServerTest, RequestsTheServerRejectsAreLoggedToo) {
  ServerOptions opts;
  opts.requestIDs = std::make_shared<RequestIDs>("host/abcdefghij");
  Start(opts);
  FdCapture out(STDOUT_FILENO);
  // Rejected requests are logged with as much as could be read: a supplied id is kept even when
  // the framing is refused, and the rejections that follow take generated ids 000001 and 000002.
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
  // Text shaped like the end of an id and a whole log entry, sent as the request id.
  const std::string forged = "r1] \"GET http://x/admin HTTP/1.1\" from 6.6.6.6:1 - 200 2B in 1\xc2\xb5s FAKE [";
  // A tab, the NEL pair and the line-separator triple are added after it.
  const std::string id = forged + "\t\xc2\x85\xe2\x80\xa8x";
  // The host holds the paragraph-separator triple.
  const std::string host = "svc\xe2\x80\xa9test";
  // The target holds a quote, a backslash and a byte that is never UTF-8.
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
  const std::string escapedID =
      "r1] \\x22GET http://x/admin HTTP/1.1\\x22 from 6.6.6.6:1 - 200 2B in 1\xc2\xb5s FAKE [\\x09\\u0085\\u2028x";
  // Host and target are escaped the same way; the peer and the 404's 19 bytes come from the
  // server.
  const std::string want = "[" + escapedID +
                           "] \"GET http://svc\\u2029test/nowhere?q=\\x22\\x5c\\xff HTTP/1.1\" from " + peer +
                           " - 404 19B in ";
  EXPECT_TRUE(RE2::FullMatch(log[0], R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + RE2::QuoteMeta(want) + R"(\S+)"))
      << log[0];
  // None of the raw bytes that could break or end a line may appear anywhere in the line.
  for (std::string_view raw : {"\t", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff"}) {
    EXPECT_EQ(log[0].find(raw), std::string::npos) << ::testing::PrintToString(std::string(raw));
  }
  // Exactly two quotes: the pair the server writes around the request, since every quote from the
  // client is escaped.
  EXPECT_EQ(std::count(log[0].begin(), log[0].end(), '"'), 2) << log[0];
}

// Beyond the cap a connection is accepted and closed unanswered; a slot freed lets the
// next one in; stderr counts the closed ones, at most once a second.
TEST_F(ServerTest, ConnectionCap) {
  ServerOptions opts;
  // Two slots: a and b fill them, so every other connection is beyond the cap.
  opts.maxConnections = 2;
  Start(opts);
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
  FdCapture out(STDOUT_FILENO);
  auto a = dial();
  auto b = dial();
  // Each held connection is served once, which proves the server has accepted it before the cap is
  // tested.
  for (Conn* held : {&a, &b}) {
    held->Send(healthz);
    auto r = held->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // A connection beyond the cap may still be accepted by the kernel, but it must be closed without
  // a single byte of answer.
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
    // Five refusals in one burst: the first is reported at once and the other four are counted for
    // the next report.
    for (int i = 0; i < 5; ++i) refusedUnanswered();
    first = Lines(err.Stop());
  }
  {
    FdCapture err(STDERR_FILENO);
    // The next report is due a second after the first; 1.5 s leaves room for it.
    std::this_thread::sleep_for(1500ms);  // the rest of the burst is reported a second after the first
    second = Lines(err.Stop());
  }
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
  // The first report covers one connection; the second covers the remaining four, with the plural
  // form.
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
  // Retries for up to 3 s, 20 ms apart, until a connection is answered.
  for (auto until = std::chrono::steady_clock::now() + 3s; !admitted && std::chrono::steady_clock::now() < until;) {
    auto c = dial();
    c.Send(healthz);
    admitted = c.Read();
    // An answered connection is kept in b, so it holds the freed slot and the cap is full again.
    if (!admitted) std::this_thread::sleep_for(20ms);
    else b = std::move(c);
  }
  ASSERT_TRUE(admitted) << "no connection admitted after one closed";
  EXPECT_EQ(admitted->status, 200);
  // With a and the new b holding both slots, a further connection is refused again.
  refusedUnanswered();  // the cap holds again
  err.Stop();
  out.Stop();
}

// After the client shuts down its sending side, the server reads end-of-file but must still write
// the answer.
TEST_F(ServerTest, HalfClosedClientStillGetsItsAnswer) {
  Start();
  FdCapture out(STDOUT_FILENO);
  auto c = dial();
  c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ::shutdown(c.fd(), SHUT_WR);  // done sending, still reading
  // The read side stays open, so the answer must arrive in full.
  auto r = c.Read();
  out.Stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, UntrustedPeerForwardedHeadersIgnored) {
  Start({}, TrustedProxies::Parse("10.0.0.0/8").value());
  FdCapture out(STDOUT_FILENO);
  auto c = dial();
  std::string peer = c.LocalAddr();
  c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 1.2.3.4\r\nX-Real-IP: 1.2.3.4\r\n\r\n");
  ASSERT_TRUE(c.Read());
  auto log = Lines(out.Stop());
  ASSERT_EQ(log.size(), 1u);
  auto p = ParseRequestLogLine(log[0]);
  ASSERT_TRUE(p) << log[0];
  // The forwarding headers are ignored: the logged address is the socket's peer.
  EXPECT_EQ(p->from, peer);
}

// ---------------------------------------------------------------- recovery

TEST_F(ServerTest, RecoveryGivesEmpty500AndServesOn) {
  Start();
  struct Case {
    std::string target, report;
  };
  // Both forms of exception are reported on stderr with the same leading text; one that is not a
  // std::exception has no message of its own.
  const Case cases[] = {
      {"/panic", "recovered from an exception in a handler: handler exploded on purpose"},
      {"/panic-int", "recovered from an exception in a handler: unknown exception"},  // not a std::exception
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    // stderr takes the recovery report and stdout the request log.
    FdCapture err(STDERR_FILENO);
    FdCapture out(STDOUT_FILENO);
    auto c = dial();
    c.Send("GET " + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.Read();
    // A request on another connection shows the server still serves after the exception.
    auto next = roundTrip("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    // The same connection goes on as well.
    c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    // The connection whose handler threw must also serve its next request.
    auto again = c.Read();
    auto log = Lines(out.Stop());
    std::string report = err.Stop();

    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The 500 has an empty body, and it still carries the CORS headers.
    EXPECT_EQ(r->body, "");
    expectCors(*r, "500");
    EXPECT_NE(report.find(tc.report), std::string::npos) << report;
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    ASSERT_FALSE(log.empty());
    // The first log line belongs to the failing request and records 500.
    auto line = ParseRequestLogLine(log[0]);
    ASSERT_TRUE(line) << log[0];
    EXPECT_EQ(line->status, "500");
  }
}

// ---------------------------------------------------------------- time-outs and departures

TEST_F(ServerTest, StalledClientsAreClosedAtTheReadTimeout) {
  ServerOptions opts;
  // 300 ms is the time-out for each case below.
  opts.readTimeout = 300ms;
  Start(opts);
  struct Case {
    std::string_view label;
    std::string raw;
    bool answered;  // one response before the close
  };
  // Every stall closes the connection without an answer, whether in the header, in a
  // Content-Length body or inside a chunk; an idle keep-alive connection closes after its answer.
  const Case cases[] = {
      {"stalls in the headers", "GET /healthz HTTP/1.1\r\nHost: t\r\n", false},
      {"stalls in the body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", false},
      {"stalls in a chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", false},
      {"idle after a response", "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    // 3 s on the client side is far past the 300 ms time-out, so a close that never comes fails
    // instead of hanging the test.
    auto conn = dial(3s);
    auto start = std::chrono::steady_clock::now();
    conn.Send(c.raw);
    if (c.answered) {
      ASSERT_TRUE(conn.Read());
    }
    std::string rest;
    EXPECT_TRUE(conn.ReadToClose(&rest)) << "still open after 3 s";
    EXPECT_EQ(rest, "");
    // 250 ms rather than 300 leaves room for timer jitter while still catching a close that came
    // too early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "closed before the time-out";
  }
  // The time-outs only closed the stalled connections; the server still answers.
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
  // Five requests 250 ms apart span over a second, more than twice the 400 ms time-out; each gap
  // is shorter than it, so the connection must stay open throughout.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")) << "closed before request " << i;
    auto r = conn.Read();
    ASSERT_TRUE(r) << "no answer to request " << i;
    EXPECT_EQ(r->status, 200);
  }
  auto idleFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn.ReadToClose()) << "still open after 3 s";
  auto idle = std::chrono::steady_clock::now() - idleFrom;
  // The idle close comes about 400 ms after the last answer: no sooner than 300 ms and well before
  // 2 s.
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
  // A small receive buffer on the client, so the 8 MiB answer fills the buffers at once and the
  // server's write stalls.
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  // 800 ms is well past the 300 ms write deadline, so the stalled connection should already be
  // closed.
  std::this_thread::sleep_for(800ms);  // the 8 MiB answer stalls in the buffers
  auto start = std::chrono::steady_clock::now();
  // A shutdown with 3 s of grace must finish in under a second, since no connection is left to
  // wait for.
  auto done = asio::co_spawn(ioc_, server_->Shutdown(3s), asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  out.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the stalled write was still holding the connection";
}

TEST_F(ServerTest, ContextCancelledWhenTheClientLeaves) {
  Start();
  FdCapture out(STDOUT_FILENO);
  {
    // The connection is closed at the end of this block, while the handler is still in its
    // five-second wait.
    auto c = dial();
    c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  }  // closed while the handler waits
  auto reason = observed_.WaitNth(0, 3s);
  out.Stop();
  ASSERT_TRUE(reason) << "the handler never saw its context end";
  // A client leaving ends the context with "context canceled"; the write deadline, below, gives a
  // different reason.
  EXPECT_EQ(*reason, "context canceled");
}

TEST_F(ServerTest, ContextCancelledAtTheWriteDeadline) {
  ServerOptions opts;
  opts.writeTimeout = 300ms;
  Start(opts);
  FdCapture out(STDOUT_FILENO);
  auto c = dial(3s);
  // /wait would wait five seconds, but the 300 ms write deadline ends its context first.
  c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  auto reason = observed_.WaitNth(0, 3s);
  std::string rest;
  bool closed = c.ReadToClose(&rest);
  out.Stop();
  ASSERT_TRUE(reason) << "the handler never saw its context end";
  EXPECT_EQ(*reason, "context deadline exceeded");
  EXPECT_TRUE(closed);
  // The "late" text written after the deadline must not reach the client.
  EXPECT_EQ(rest, "") << "an answer went out after the write deadline";
}

TEST_F(ServerTest, ClientLeavingMidResponseDisturbsNoOne) {
  Start();
  FdCapture out(STDOUT_FILENO);
  // A keep-alive connection, served before the departures and asked again after them.
  auto bystander = dial();
  bystander.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(bystander.Read());
  for (int i = 0; i < 3; ++i) {
    // Three clients ask for 8 MiB and leave once the first bytes arrive, alternately through Abort
    // and Close.
    auto c = dial();
    c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    char some[1024];
    // recv returns data only once the answer has started, so each client leaves mid-answer.
    ASSERT_GT(::recv(c.fd(), some, sizeof some, 0), 0);  // the answer has started
    if (i % 2 == 0) c.Abort();
    else c.Close();
  }
  bystander.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = bystander.Read();
  // A new connection is served as well.
  auto fresh = roundTrip("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  out.Stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
}

// ---------------------------------------------------------------- shutdown

TEST_F(ServerTest, ShutdownLetsARequestInProgressFinish) {
  Start();
  FdCapture out(STDOUT_FILENO);
  // A keep-alive connection with no request in progress, which shutdown must close.
  auto idle = dial();
  idle.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  auto slow = dial();
  // The 100 shows that the header has been read and the handler is waiting for the body, so a
  // request is in progress when shutdown begins.
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = slow.Read();  // the headers are in
  ASSERT_TRUE(cont);
  ASSERT_EQ(cont->status, 100);

  // Five seconds of grace, far more than the rest of the request needs.
  auto done = asio::co_spawn(ioc_, server_->Shutdown(5s), asio::use_future);
  EXPECT_TRUE(idle.ReadToClose()) << "the idle connection was not closed";
  EXPECT_FALSE(Conn::Dial(port_)) << "still accepting";
  // After 300 ms shutdown has still not finished, because the request is still open.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "did not wait for the request";

  // The body sent now completes the request after shutdown began.
  slow.Send("hello");
  auto r = slow.Read();
  out.Stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // The answer announces the close, so the client does not send another request.
  EXPECT_EQ(r->Get("Connection"), "close");
  // Shutdown finishes once the last answer is out.
  EXPECT_EQ(done.wait_for(3s), std::future_status::ready);
}

// ---------------------------------------------------------------- response budget

// Takes a share, notes the outcome, and gives the share back a step later ("small" at once).
Task<void> takeShare(std::shared_ptr<ResponseBudget> budget, std::vector<std::string>* order, std::string name,
                     std::size_t bytes, Ctx ctx) {
  // Acquire returns a ticket that is false when the share is refused.
  auto t = co_await budget->Acquire(bytes, ctx);
  order->push_back(name + (t ? "" : " refused"));
  // "small" returns at once, so its ticket goes with the frame and the share is released straight
  // away.
  if (name == "small") co_return;
  // The others yield once to the executor, keeping their share held for one more step before
  // releasing it.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(ResponseBudget, SharesInArrivalOrder) {
  asio::io_context ioc;
  // A budget of 10: holding 6 leaves 4 free, so a request for 5 cannot be granted.
  auto budget = std::make_shared<ResponseBudget>(10);
  auto a = budget->TryAcquire(6);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget->TryAcquire(5)) << "beyond the budget";

  // A large share first, then a small one that would fit now: it must not overtake.
  std::vector<std::string> order;
  Ctx cancelled;
  // Large wants 8, which does not fit beside 6, so it waits at the head of the queue; gone and
  // small queue behind it.
  asio::co_spawn(ioc, takeShare(budget, &order, "large", 8, Ctx{}), asio::detached);
  asio::co_spawn(ioc, takeShare(budget, &order, "gone", 1, cancelled), asio::detached);
  asio::co_spawn(ioc, takeShare(budget, &order, "small", 1, Ctx{}), asio::detached);
  // poll runs only what is ready and returns without blocking.
  ioc.poll();
  EXPECT_TRUE(order.empty());
  // 6 + 1 would fit, but a share is refused while others are waiting, so nobody overtakes the
  // queue.
  EXPECT_FALSE(budget->TryAcquire(1)) << "others wait already";
  // Cancelling gone's context refuses it without touching the budget.
  cancelled.Cancel();
  ioc.poll();
  EXPECT_EQ(order, std::vector<std::string>{"gone refused"});
  // Releasing the 6 lets large take 8, and small's 1 then fits beside it, in that order.
  a = {};
  // poll left the context stopped once it ran out of work, so it has to be restarted before run.
  ioc.restart();
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"gone refused", "large", "small"}));
  // Every ticket has been released. A share of 50 is then given although the budget is 10, since
  // nothing else is held.
  EXPECT_EQ(budget->InUse(), 0u);

  // A share larger than the whole budget is given when nothing else is held.
  EXPECT_TRUE(budget->TryAcquire(50));
}

// Waits for a share and notes the outcome, keeping the share.
Task<void> waitShare(std::shared_ptr<ResponseBudget> budget, std::vector<std::string>* order,
                     std::vector<ResponseBudget::Ticket>* kept, std::string name, std::size_t bytes, Ctx ctx,
                     std::chrono::steady_clock::time_point until) {
  // Acquire with a deadline: a refusal comes from cancellation or from reaching until, whichever
  // is first.
  auto t = co_await budget->Acquire(bytes, ctx, until);
  order->push_back(name + (t ? "" : " refused"));
  // Keeping the ticket in kept holds the share until the test ends.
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
    // 6 of 10 held: head's 8 cannot fit, next's 1 can, but next is queued behind head.
    auto held = budget->TryAcquire(6);
    ASSERT_TRUE(held);
    std::vector<std::string> order;
    std::vector<ResponseBudget::Ticket> kept;
    Ctx head;
    // The deadline run times the head out after 200 ms; the cancel run never times out and is
    // cancelled instead.
    const auto until = byDeadline ? std::chrono::steady_clock::now() + 200ms : never;
    asio::co_spawn(ioc, waitShare(budget, &order, &kept, "head", 8, head, until), asio::detached);
    asio::co_spawn(ioc, waitShare(budget, &order, &kept, "next", 1, Ctx{}, never), asio::detached);
    ioc.poll();
    ASSERT_TRUE(order.empty());
    if (!byDeadline) head.Cancel();
    // Stops early once nothing waits; without the hand-on "next" waits on to the end.
    ioc.run_for(2s);
    EXPECT_EQ(order, (std::vector<std::string>{"head refused", "next"}));
    // 6 held plus next's 1 gives 7, granted without any release.
    EXPECT_EQ(budget->InUse(), 7u);
  }
}

TEST_F(ServerTest, LargeAnswersWaitForTheResponseBudgetSmallOnesNever) {
  // A budget of 8 MiB, exactly the size of the /big answer.
  auto budget = std::make_shared<ResponseBudget>(8 << 20);
  ServerOptions opts;
  // Long enough for a sanitizer build on a busy machine to write 8 MiB once it has room.
  opts.writeTimeout = 2s;
  opts.responseBudget = budget;
  Start(opts);
  FdCapture out(STDOUT_FILENO);
  // One byte held leaves the 8 MiB answer one byte short, so it has to wait.
  auto held = budget->TryAcquire(1);  // anything held: the 8 MiB answer cannot fit beside it
  ASSERT_TRUE(held);

  // The two-byte "ok" answer is not held up, even though the budget cannot grant the large one.
  auto health = roundTrip("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  auto start = std::chrono::steady_clock::now();
  // The large answer waits until the 2 s write deadline and the connection closes without an
  // answer.
  EXPECT_FALSE(roundTrip("GET /big HTTP/1.1\r\nHost: t\r\n\r\n")) << "answered beyond the budget";
  auto waited = std::chrono::steady_clock::now() - start;
  // At least 1.9 s shows it waited about the full deadline; under 5 s shows it did not wait past
  // it.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 5s) << "still waiting past the write deadline";

  // A wait in progress is served once the room is given back.
  auto c = dial();
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The request is left waiting for room before the held byte is released.
  std::this_thread::sleep_for(200ms);
  held = {};
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), std::size_t{8} << 20);
  c.Close();
  // The share is released on the server's thread once the answer is written, so InUse is polled
  // for up to about a second.
  for (int i = 0; i < 100 && budget->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->InUse(), 0u) << "the answer's share was not given back";
}

}  // namespace
}  // namespace lexgraph::web
