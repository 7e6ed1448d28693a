#pragma once
// A deliberately dumb HTTP/1.1 client over a raw POSIX socket, for tests that must control
// every byte on the wire (framing, pipelining, stalls, half-sent bodies).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::testing::client {

struct Response {
  int status = 0;
  std::string proto;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (text::EqualFoldAscii(k, name)) out.push_back(v);
    }
    return out;
  }
  bool Has(std::string_view name) const { return !All(name).empty(); }
  // The first value, or empty.
  std::string Get(std::string_view name) const {
    auto all = All(name);
    return all.empty() ? std::string() : all.front();
  }
};

class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
      buf_ = std::move(o.buf_);
    }
    return *this;
  }
  ~Conn() { Close(); }

  // Connects to 127.0.0.1:port; every later read gives up after `timeout`.
  static std::optional<Conn> Dial(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Conn c;
    c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ < 0) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
    c.SetTimeout(timeout);
    int one = 1;
    ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
  }

  void SetTimeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; nullopt when the connection ends or stalls first, or the bytes are no
  // HTTP response. A response to HEAD carries no body whatever its Content-Length says.
  std::optional<Response> Read(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string_view text(buf_.data(), end);
    Response r;
    auto lineEnd = text.find("\r\n");
    std::string_view statusLine = text.substr(0, lineEnd);
    auto sp = statusLine.find(' ');
    if (sp == std::string_view::npos || statusLine.size() < sp + 4) return std::nullopt;
    r.proto = std::string(statusLine.substr(0, sp));
    r.status = 0;
    for (char c : statusLine.substr(sp + 1, 3)) {
      if (c < '0' || c > '9') return std::nullopt;
      r.status = r.status * 10 + (c - '0');
    }
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : text.substr(lineEnd + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    bool bodyless = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (bodyless) return r;
    if (r.Has("Content-Length")) {
      std::size_t n = std::stoul(r.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    if (r.Has("Transfer-Encoding")) return std::nullopt;  // the servers under test never chunk
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Reads until the peer closes (end of stream or reset). False when the peer still holds
  // the connection open at the read timeout. `rest` gets whatever arrived before the end.
  bool ReadToClose(std::string* rest = nullptr) {
    bool closed = true;
    for (;;) {
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) closed = false;
      break;
    }
    if (rest) *rest = buf_;
    buf_.clear();
    return closed;
  }

  // "127.0.0.1:port" of this end, as the server sees its peer.
  std::string LocalAddr() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
  }

  // Closes with a reset rather than an orderly end, like a client that crashed.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;
};

// A TCP port that was free a moment ago.
inline unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    sa.sin_port = 0;
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace lexgraph::testing::client
