// Raw bytes through the server's request reader: a real Server with the service's
// middleware on a loopback port, each input sent on a connection of its own. The server
// must answer in HTTP or close, and must do so promptly once the client stops sending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "fuzz/fuzz.hpp"
#include "internal/platform/core/asio.hpp"
#include "internal/platform/web/middleware.hpp"
#include "internal/platform/web/router.hpp"
#include "internal/platform/web/server.hpp"

namespace {

using namespace std::chrono_literals;
using lexgraph::fuzz::Require;
namespace web = lexgraph::web;
namespace asio = lexgraph::asio;
using lexgraph::Task;

// Far above the server's own read timeout: only a stuck connection takes this long.
constexpr auto kAnswerDeadline = 5s;

Task<void> echo(web::Request& req, web::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Write(req.Body);
  co_return;
}

web::Handler buildHandler() {
  web::Router root;
  root.Use({web::RequestID("fuzz"), web::RealIP(web::TrustedProxies::Default()), web::Recoverer()});
  root.Use({web::Cors()});
  root.Handle("GET", "/healthz", [](web::Request&, web::ResponseWriter& w) -> Task<void> {
    w.Write("ok");
    co_return;
  });
  root.Handle("POST", "/echo", [](web::Request& req, web::ResponseWriter& w) { return echo(req, w); });
  auto api = std::make_shared<web::Router>();
  api->Handle("GET", "/units/{id}", [](web::Request& req, web::ResponseWriter& w) -> Task<void> {
    w.Write(req.Param("id"));
    co_return;
  });
  api->Handle("POST", "/", [](web::Request& req, web::ResponseWriter& w) { return echo(req, w); });
  root.Mount("/api/v1/query", api);
  return root.Build();
}

// Lives for the whole process: libFuzzer ends it with exit() from any input.
struct Host {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::unique_ptr<web::Server> server;
  std::thread runner;
  unsigned short port = 0;

  Host() {
    web::ServerOptions opts;
    opts.port = "0";
    // Small limits and timeouts keep each input quick and reach the limit paths.
    opts.readTimeout = 500ms;
    opts.writeTimeout = 500ms;
    opts.headerLimit = 8 * 1024;
    opts.bodyLimit = 64 * 1024;
    server = std::make_unique<web::Server>(ioc, opts, buildHandler());
    auto listening = server->Listen();
    Require(listening.has_value(), "server cannot listen");
    port = server->Port();
    server->Serve();
    runner = std::thread([this] { ioc.run(); });
  }
};

int dial(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Thousands of connections a second can still run out of local ports for a moment, and
  // libFuzzer's timers interrupt a connect now and then: both are tried again afresh.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(fd >= 0, "cannot open a socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    ::close(fd);
    if ((err != EADDRNOTAVAIL && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      Require(false, "cannot connect to the server");
    }
    if (err == EADDRNOTAVAIL) std::this_thread::sleep_for(10ms);
  }
}

// A reset instead of a FIN: neither side keeps the connection in TIME_WAIT, which at this
// rate would use up the loopback's local ports within seconds.
void closeAbortively(int fd) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Sends the input, then half-closes and reads the answer until the server closes. The
// server may answer and close before it has read everything (a limit, a malformed
// request): the rest of the input is dropped then.
std::string exchange(int fd, std::string_view input, std::chrono::steady_clock::time_point deadline) {
  std::string answer;
  bool sending = true;
  for (;;) {
    if (sending && input.empty()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Require(left.count() > 0, "the server neither answered nor closed the connection in time");
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    Require(ready >= 0, "poll failed");
    if (ready == 0) continue;
    if ((p.revents & POLLIN) != 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return answer;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return answer;
      if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (sending && (p.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server closed its side; read what it said
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host* host = new Host();
  const int fd = dial(host->port);
  const std::string answer =
      exchange(fd, lexgraph::fuzz::Bytes(data, size), std::chrono::steady_clock::now() + kAnswerDeadline);
  closeAbortively(fd);
  Require(answer.empty() || answer.starts_with("HTTP/1."), "the server wrote something that is not an HTTP response");
  return 0;
}
