/*
 * Builds the root router's middleware, where each Middleware wraps the next Handler in a new one.
 * RequestID fills req.RequestID from X-Request-Id or a per-process counter. RealIP replaces
 * req.RemoteAddr with a forwarded client address, but only when the TCP peer falls in a
 * TrustedProxies network. Logger forms the request-log head from those fields before the later
 * stages run, and writes the line after them even if they throw. Recoverer turns an exception into
 * a 500 and a stderr report. Cors adds its headers and answers OPTIONS itself.
 */
#include "internal/platform/web/middleware.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "internal/platform/text/ascii.hpp"
#include "internal/platform/web/log.hpp"

namespace lexgraph::web {
namespace {

// Standard base64 with '=' padding. Twelve input bytes, a multiple of three, give sixteen
// characters and no padding.
std::string base64(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// make_address reads both IPv4 and IPv6 text. The error_code overload reports failure here instead
// of throwing.
std::optional<boost::asio::ip::address> parseIP(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// "ip:port" or "[ip]:port" to the address part.
std::string_view hostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

std::array<std::uint8_t, 16> toV6Bytes(const boost::asio::ip::address& a) {
  // IPv4 becomes IPv4-mapped IPv6, so one 16-byte comparison serves both families. This is why
  // Parse adds 96 to IPv4 prefix lengths.
  if (a.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

// The handler is shared so that copying the wrapping lambda copies only a pointer.
Next share(Handler next) { return std::make_shared<const Handler>(std::move(next)); }

// A middleware whose stage needs nothing but the next handler.
using Stage = Task<void> (*)(Next, Request&, ResponseWriter&);
Middleware around(Stage stage) {
  return [stage](Handler next) -> Handler {
    return [stage, next = share(std::move(next))](Request& req, ResponseWriter& w) { return stage(next, req, w); };
  };
}

// The stages that only prepare the request hand back the next stage's task itself: no
// coroutine of their own, no frame to allocate.
Task<void> withRequestID(RequestIDs& ids, const Handler& next, Request& req, ResponseWriter& w) {
  auto given = req.Header.Get("X-Request-Id");
  // An empty header counts as absent, and any non-empty value is taken verbatim. It is escaped
  // only when it is written to a log.
  req.RequestID = given.empty() ? ids.Next() : std::string(given);
  return next(req, w);
}

Task<void> withRealIP(const TrustedProxies& trusted, const Handler& next, Request& req, ResponseWriter& w) {
  std::string_view ip = req.Header.Get("True-Client-IP");
  // The first non-empty header is chosen; if it does not parse, the ones after it are not tried
  // and the peer address stays.
  if (ip.empty()) ip = req.Header.Get("X-Real-IP");
  if (ip.empty()) {
    ip = req.Header.Get("X-Forwarded-For");
    ip = ip.substr(0, ip.find(','));
  }
  // The peer is looked at only when a request names another address: most do not.
  if (!ip.empty() && trusted.Trusts(req.PeerAddr) && parseIP(ip)) req.RemoteAddr = std::string(ip);
  return next(req, w);
}

Task<void> logRequest(Next next, Request& req, ResponseWriter& w) {
  auto start = std::chrono::steady_clock::now();
  // The identifier and remote address read here are those set by stages that ran before this one.
  std::string line =
      RequestLogHead(req.RequestID, req.Method, req.TLS, req.Host, req.Target, req.Proto, req.RemoteAddr);
  std::exception_ptr failure;
  try {
    co_await (*next)(req, w);
  } catch (...) {
    // The exception is held rather than left to escape, so the line is still written before it is
    // rethrown to the stages outside.
    failure = std::current_exception();
  }
  RequestLogTail(line, w.Status(), w.BytesWritten(), std::chrono::steady_clock::now() - start);
  RequestLog(line);
  if (failure) std::rethrow_exception(failure);
}

Task<void> recover(Next next, Request& req, ResponseWriter& w) {
  std::string what;
  bool failed = false;
  try {
    co_await (*next)(req, w);
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
  } catch (...) {
    failed = true;
    what = "unknown exception";
  }
  if (!failed) co_return;
  // The target and identifier are client text, so they are escaped before they reach stderr.
  std::string report = fmt::format("recovered from an exception in a handler: {}\n  request: {} {} (id {})\n", what,
                                   req.Method, EscapeLogText(req.Target), EscapeLogText(req.RequestID));
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // Requests that ask for a protocol upgrade get no status written here.
  if (req.Header.Get("Connection") != "Upgrade") w.WriteHeader(500);
}

Task<void> answered() { co_return; }

Task<void> cors(const Handler& next, Request& req, ResponseWriter& w) {
  w.Header().SetFixed("Access-Control-Allow-Origin", "*");
  w.Header().SetFixed("Access-Control-Allow-Headers", "Authorization, Content-Type");
  w.Header().SetFixed("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  // A preflight ends here with 204 and the CORS headers, and never reaches the later stages.
  if (req.Method == "OPTIONS") {
    w.WriteHeader(204);
    return answered();
  }
  return next(req, w);
}

}  // namespace

std::string RequestIDPrefix() {
  char host[256] = {};
  // Falls back to "localhost" when gethostname fails or returns an empty name.
  std::string name = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "localhost";
  std::string chars;
  while (chars.size() < 10) {
    std::array<unsigned char, 12> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
      // A failed or empty read adds nothing, and the loop tries again until all twelve bytes are
      // filled.
      ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    // Sixteen characters less any '+' or '/' can leave fewer than ten, and then the outer loop
    // draws again.
    for (char c : base64(buf.data(), buf.size())) {
      if (c != '+' && c != '/') chars.push_back(c);
    }
  }
  return name + "/" + chars.substr(0, 10);
}

// fetch_add returns the old value, so the first identifier ends in -000001. {:06d} pads to six
// digits, and larger counts simply grow wider.
std::string RequestIDs::Next() { return fmt::format(FMT_COMPILE("{}-{:06d}"), prefix_, counter_.fetch_add(1) + 1); }

Middleware RequestID(std::shared_ptr<RequestIDs> ids) {
  return [ids = std::move(ids)](Handler next) -> Handler {
    return [ids, next = std::move(next)](Request& req, ResponseWriter& w) { return withRequestID(*ids, next, req, w); };
  };
}

// Each call makes its own counter, starting again from 000001.
Middleware RequestID(std::string prefix) { return RequestID(std::make_shared<RequestIDs>(std::move(prefix))); }

TrustedProxies TrustedProxies::Default() {
  // Any host on a private network could otherwise name whatever client address it likes;
  // a proxy elsewhere is listed in TRUSTED_PROXIES.
  return *Parse("127.0.0.0/8,::1/128");
}

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies t;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Items are trimmed of spaces and empty items are skipped, so "a, ,b" and a trailing comma are
    // accepted.
    item = text::TrimChars(item, " ");
    if (item.empty()) continue;
    if (item == "*") {
      t.any_ = true;
      continue;
    }
    auto slash = item.find('/');
    auto addr = parseIP(item.substr(0, slash));
    if (!addr) return Fail(fmt::format("invalid address \"{}\"", item));
    Net n;
    n.addr = toV6Bytes(*addr);
    int maxBits = addr->is_v4() ? 32 : 128;
    int bits = maxBits;
    if (slash != std::string_view::npos) {
      auto lenText = item.substr(slash + 1);
      bits = -1;
      if (!lenText.empty() && lenText.size() <= 3 && lenText.find_first_not_of("0123456789") == std::string_view::npos)
        bits = std::stoi(std::string(lenText));
      if (bits < 0 || bits > maxBits) return Fail(fmt::format("invalid prefix length in \"{}\"", item));
    }
    n.bits = addr->is_v4() ? bits + 96 : bits;
    t.nets_.push_back(n);
  }
  return t;
}

bool TrustedProxies::Trusts(std::string_view peerAddr) const {
  if (any_) return true;
  // A peer address that does not parse is never trusted.
  auto addr = parseIP(hostOf(peerAddr));
  if (!addr) return false;
  auto bytes = toV6Bytes(*addr);
  for (const auto& n : nets_) {
    // For an IPv4 /12, bits is 108: twelve whole bytes, the first four bits of byte 13, and a mask
    // of 0xF0.
    int full = n.bits / 8, rest = n.bits % 8;
    bool match = std::equal(bytes.begin(), bytes.begin() + full, n.addr.begin());
    if (match && rest) {
      // The shift is done in int, and the cast keeps its low eight bits.
      auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
      match = (bytes[static_cast<std::size_t>(full)] & mask) == (n.addr[static_cast<std::size_t>(full)] & mask);
    }
    if (match) return true;
  }
  return false;
}

Middleware RealIP(TrustedProxies trusted) {
  return [trusted = std::move(trusted)](Handler next) -> Handler {
    return [trusted, next = std::move(next)](Request& req, ResponseWriter& w) {
      return withRealIP(trusted, next, req, w);
    };
  };
}

Middleware Logger() { return around(logRequest); }
Middleware Recoverer() { return around(recover); }
Middleware Cors() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, ResponseWriter& w) { return cors(next, req, w); };
  };
}

}  // namespace lexgraph::web
