#pragma once
// The root router's middleware chain.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/web/http.hpp"

namespace lexgraph::web {

// "<host>/<10 chars>": drawn once per process.
std::string RequestIDPrefix();

// Generated request identifiers: "<prefix>-<counter, six digits at least>".
class RequestIDs {
 public:
  explicit RequestIDs(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string Next();

 private:
  std::string prefix_;
  std::atomic<std::uint64_t> counter_{0};
};

// Takes X-Request-Id, or the next generated identifier.
Middleware RequestID(std::shared_ptr<RequestIDs> ids);
Middleware RequestID(std::string prefix);

// Peers whose forwarded client addresses are believed.
class TrustedProxies {
 public:
  // Loopback only (127.0.0.0/8 and ::1).
  static TrustedProxies Default();
  // Comma-separated CIDRs or bare addresses; "*" trusts every peer.
  static Result<TrustedProxies> Parse(std::string_view list);
  bool Trusts(std::string_view peerAddr) const;

 private:
  struct Net {
    std::array<std::uint8_t, 16> addr{};  // IPv4 as IPv4-mapped IPv6
    int bits = 0;
  };
  bool any_ = false;
  std::vector<Net> nets_;
};

// Replaces the remote address with True-Client-IP, X-Real-IP or the first X-Forwarded-For
// entry when the TCP peer is a trusted proxy.
Middleware RealIP(TrustedProxies trusted);
// One line per request on stdout.
Middleware Logger();
// Turns an exception from later stages into an empty 500 and a report on stderr.
Middleware Recoverer();
Middleware Cors();

}  // namespace lexgraph::web
