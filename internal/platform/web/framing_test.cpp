// Request framing: how the bytes of a request are read, what is refused, and that nothing
// refused lets a second request through.
#include "internal/platform/web/framing.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/web/server_fixture.hpp"
#include "tests/support/request_log.hpp"

namespace lexgraph::web {
namespace {

using namespace std::chrono_literals;
using testing::Lines;

// Decisions are made byte by byte: the same verdict and position whatever the split.
TEST(HeaderScan, SameVerdictHoweverSplit) {
  struct Case {
    std::string_view label;
    std::string in;
    Scan want;
    std::size_t pos;  // the end of the header, or the offending byte
  };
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
    HeaderScan whole;
    EXPECT_EQ(whole.Feed(c.in, 1024), c.want);
    EXPECT_EQ(whole.Pos(), c.pos);
    // Feeds every prefix, one byte longer each call, as the buffer since the request began; only
    // the newest byte is new to the scan. The loop stops at the first verdict other than more.
    HeaderScan bytes;
    Scan got = Scan::more;
    for (std::size_t n = 1; n <= c.in.size() && got == Scan::more; ++n)
      got = bytes.Feed(std::string_view(c.in).substr(0, n), 1024);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(bytes.Pos(), c.pos);
  }
  // With a limit of 20, only the first 20 bytes are looked at, so the end of the header at 27 is
  // never reached and Pos stops at the limit.
  HeaderScan limited;
  EXPECT_EQ(limited.Feed("GET / HTTP/1.1\r\nHost: t\r\n\r\n", 20), Scan::more);
  EXPECT_EQ(limited.Pos(), 20u);
}

TEST(ChunkScan, SameVerdictHoweverSplit) {
  struct Case {
    std::string_view label;
    std::string in;
    Scan want;
    std::size_t pos;  // where the body ends, or the offending byte
  };
  // Traced: plain ends after its final CR LF at 15 and leaves NEXT unread. The data case shows
  // chunk data is counted by its size, so CR, LF and quotes inside it pass. Seventeen hex digits,
  // 1 then sixteen zeros, make 2^64, refused at the last digit, index 16. With no size, the line
  // is refused only at its LF, index 3.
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
    for (; taken < c.in.size() && got == Scan::more; ++taken) {
      got = bytes.Feed(std::string_view(c.in).substr(taken, 1));
      if (got == Scan::more) bytes.Consumed(1);
    }
    EXPECT_EQ(got, c.want);
    // On the deciding byte the loop still steps taken once, so taken - 1 is that byte's index. Pos
    // is then 0 if the byte is bad, or 1 if it completes the body. For plain, the last LF at index
    // 14 gives 14 + 1 = 15. When nothing is decided, every byte was taken and taken is the length.
    EXPECT_EQ(got == Scan::more ? taken : taken - 1 + bytes.Pos(), c.pos);
  }
  ChunkScan longLine(1024);
  // Four bytes of line then 4096 x's: the line is refused at index 4096, the first byte past
  // kMaxLine.
  EXPECT_EQ(longLine.Feed("1;a=" + std::string(ChunkScan::kMaxLine, 'x')), Scan::bad);
  EXPECT_EQ(longLine.Pos(), ChunkScan::kMaxLine);
  ChunkScan bigTrailer(16);
  // With a trailer limit of 16, a 28-byte trailer field, eight bytes of name and blank then 20
  // v's, is refused.
  EXPECT_EQ(bigTrailer.Feed("0\r\nX-Long: " + std::string(20, 'v') + "\r\n\r\n"), Scan::bad);
}

// ---------------------------------------------------------------- framing on the wire

// Each attack is followed on the same connection by a request for /smuggled: when the
// attack is refused, that request must never be served, however the bytes arrive.
constexpr std::string_view kSmuggledRequest = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

enum class Then {
  Closed,      // one answer, then the connection ends
  ServesNext,  // the following request is answered on its own, as a second answer
};
// One request as raw bytes. It comes with the status its first answer must carry, and for success
// the body.
struct FramingCase {
  std::string label;
  std::string raw;
  int status;
  std::string body;  // checked for 2xx only
  Then then;
};

// Cases are built from shared pieces. post is a request line plus Host; chunked adds the chunked
// field and the empty line, so a case appends only its body.
std::vector<FramingCase> framingCases() {
  const std::string host = "Host: t\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\n" + host;
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
  // 60 KiB and 70 KiB of filler sit either side of the 64 KiB the labels name: the first is
  // served, the second refused with 431.
  const std::string bigHeader = "X-Filler: " + std::string(70 * 1024, 'a') + "\r\n";
  const std::string fineHeader = "X-Filler: " + std::string(60 * 1024, 'a') + "\r\n";
  const std::string nul(1, '\0');
  // Refused cases default to 400 and must close with no further answer. Served ones default to
  // keeping the connection for the next request.
  auto refused = [](std::string label, std::string raw, int status = 400) {
    return FramingCase{std::move(label), std::move(raw), status, "", Then::Closed};
  };
  auto served = [](std::string label, std::string raw, std::string body, Then then = Then::ServesNext) {
    return FramingCase{std::move(label), std::move(raw), 200, std::move(body), then};
  };
  // The chunk size 1000001 is hex for 16777217, one past 16 << 20, the same count as the
  // length-over-16-MiB case; both expect 413. For trailer fields, the expected /fields body names
  // only Host and Transfer-Encoding, so neither the trailer's Host nor its X-Forwarded-For joined
  // the header.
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
  // The first pattern matches LogPrefix's date and time plus the bracketed identifier of the head.
  // The peer is blanked, not removed, so the " - " before the status stays, and the trailing
  // duration is dropped. A line ending "from <peer> - 200 2B in 1.5ms" ends "from - 200 2B".
  std::string s(line);
  RE2::Replace(&s, R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[^\]]*\] )", "");
  RE2::Replace(&s, R"( from \S+ - )", " from - ");
  RE2::Replace(&s, R"( in \S+$)", "");
  return s;
}

class FramingTest : public ServerTest {
 protected:
  // Each test starts its own server with a RequestIDs source set, so log lines carry an
  // identifier, which logShape strips.
  void SetUp() override {
    ServerOptions opts;
    opts.requestIDs = std::make_shared<RequestIDs>("host/abcdefghij");
    Start(opts);
  }

  // Sends one case (whole, or a byte at a time with pauses), checks the answers and that
  // /smuggled was served only when the case says so; returns the request-log lines.
  std::vector<std::string> run(const FramingCase& c, bool byteByByte) {
    // Captures standard output, where RequestLog writes each request's line, until Stop.
    FdCapture out(STDOUT_FILENO);
    const int smuggledBefore = smuggled_.load();
    auto conn = dial();
    // The case's bytes stop once an answer is waiting, as a refused request can be answered before
    // its last byte. /smuggled is sent in full when it is to be served: the first answer is
    // already waiting by then, and stopping would leave it unsent.
    if (byteByByte) {
      // Stops early once an answer is waiting, unless the next request is to be served.
      sendSlowly(conn, c.raw, true);
      sendSlowly(conn, kSmuggledRequest, c.then == Then::Closed);
    } else {
      // Both requests go in one send, so the server can find the second already buffered behind
      // the first.
      conn.Send(c.raw + std::string(kSmuggledRequest));
    }
    auto r = conn.Read();
    EXPECT_TRUE(r) << "no answer";
    if (r) {
      EXPECT_EQ(r->status, c.status);
      if (c.status < 300) {
        EXPECT_EQ(r->body, c.body);
      }
      // Every 4xx answer must announce that the connection closes.
      if (c.status >= 400) {
        EXPECT_EQ(r->Get("Connection"), "close");
      }
    }
    if (c.then == Then::ServesNext) {
      auto next = conn.Read();
      EXPECT_TRUE(next) << "the following request was not answered";
      if (next) {
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(next->body, "smuggled");
      }
      EXPECT_EQ(smuggled_.load(), smuggledBefore + 1);
    } else {
      std::string rest;
      EXPECT_TRUE(conn.ReadToClose(&rest)) << "connection left open";
      EXPECT_EQ(rest, "") << "bytes after the first request were answered";
      EXPECT_EQ(smuggled_.load(), smuggledBefore) << "the following request was served";
    }
    conn.Close();
    // Lines are kept in shape only, so two runs of one case can be compared for equality.
    std::vector<std::string> shapes;
    for (const auto& l : Lines(out.Stop())) shapes.push_back(logShape(l));
    return shapes;
  }

  static void sendSlowly(Conn& conn, std::string_view data, bool stopAtAnswer) {
    // About 1 ms between bytes; a large request pauses less often, so that none takes long.
    const std::size_t every = std::max<std::size_t>(1, data.size() / 400);
    for (std::size_t i = 0; i < data.size(); ++i) {
      pollfd p{conn.fd(), POLLIN, 0};
      // A zero timeout makes poll only check, never wait: a ready descriptor means an answer, or
      // the connection's end, is there.
      if (stopAtAnswer && ::poll(&p, 1, 0) > 0) return;
      // A failed send, as after the server has closed, ends the sending.
      if (!conn.Send(data.substr(i, 1))) return;
      if ((i + 1) % every == 0) std::this_thread::sleep_for(1ms);
    }
  }
};

TEST_F(FramingTest, FramingTable) {
  for (const auto& c : framingCases()) {
    SCOPED_TRACE(c.label);
    auto log = run(c, false);
    // A served case logs two lines, its own and /smuggled's; a closed case logs exactly one, so a
    // refused request is logged once and nothing behind it is.
    EXPECT_EQ(log.size(), c.then == Then::ServesNext ? 2u : 1u) << ::testing::PrintToString(log);
  }
}

// The same answers and the same log lines when every byte comes on its own.
TEST_F(FramingTest, FramingTableByteByByte) {
  for (const auto& c : framingCases()) {
    SCOPED_TRACE(c.label);
    // Both runs use fresh connections; logShape removes what differs between runs, so the slow
    // run's lines must equal the whole run's.
    auto whole = run(c, false);
    auto slow = run(c, true);
    EXPECT_EQ(slow, whole);
    ASSERT_FALSE(slow.empty());
    // The head ends in " - " and the tail starts with the three-digit status, so the first line
    // must carry the case's status right there.
    EXPECT_TRUE(RE2::PartialMatch(slow.front(), " - " + std::to_string(c.status) + " ")) << slow.front();
  }
}

TEST_F(ServerTest, DefaultBodyLimitIsSixteenMiB) {
  Start();
  // 16 << 20 is 16777216: a body of exactly that many bytes is served. /size answers the body's
  // length in decimal.
  const std::size_t limit = 16u << 20;
  auto c = dial();
  ASSERT_TRUE(c.Send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n"));
  ASSERT_TRUE(c.Send(std::string(limit, 'b')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(limit));
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
  ServerOptions opts;
  opts.bodyLimit = 1000;
  Start(opts);
  // With a limit of 1000, one chunk of hex 3e8, which is 1000, fills it exactly and is served.
  auto small = roundTrip("POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                         std::string(1000, 'b') + "\r\n0\r\n\r\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, "1000");

  auto c = dial();
  // The same chunk plus one more byte makes 1001: the answer is 413 with the connection closed,
  // and nothing sent behind the body is answered.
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
  Start();
  {
    SCOPED_TRACE("accepted: 100 before the body, then the answer");
    auto c = dial();
    // The 100 must come as an answer of its own before any body is sent.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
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
    // 16777217 is one past the default 16 << 20, so 413 comes at once and the body is never sent.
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
    // Without Host, as in the table's no-Host case, the first answer is 400 rather than 100.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.ReadToClose());
  }
  {
    SCOPED_TRACE("nothing to continue: no 100 for an empty body");
    auto c = dial();
    // With Content-Length 0 there is no body to ask for: the first answer read must be the 200
    // itself, so a 100 here fails.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace lexgraph::web
