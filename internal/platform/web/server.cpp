#include "internal/platform/web/server.hpp"

#include <sys/socket.h>

#include <array>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/platform/web/log.hpp"

namespace lexgraph::web {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Session {
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string peer;
  bool idle = true;
  std::optional<Ctx> ctx;  // the request in progress
};

std::string peerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Framing that could let a proxy and us disagree on where a request ends is refused.
bool framingAcceptable(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& req = parser.get();
  std::size_t te = 0, cl = 0, host = 0;
  std::string_view teValue;
  for (const auto& f : req) {
    if (f.name() == bhttp::field::transfer_encoding) {
      ++te;
      teValue = trimOWS(sv(f.value()));
    } else if (f.name() == bhttp::field::content_length) {
      ++cl;
    } else if (f.name() == bhttp::field::host) {
      ++host;
    }
  }
  if (te > 0 && (te > 1 || cl > 0 || req.version() != 11 || !EqualFold(teValue, "chunked"))) return false;
  if (req.version() == 11 && host != 1) return false;
  return true;
}

std::string pathOf(std::string_view target) {
  // absolute-form ("http://host/path") routes by its path
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, ServerOptions o, Handler h)
      : ioc(io), opts(std::move(o)), handler(std::move(h)), acceptStrand(asio::make_strand(io)), acceptor(acceptStrand) {}

  asio::io_context& ioc;
  ServerOptions opts;
  Handler handler;
  // The accept loop and the shutdown's close of the listener meet only on this strand.
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  std::atomic<bool> shuttingDown{false};
  std::mutex mu;
  std::unordered_set<std::shared_ptr<Session>> sessions;

  // Answers a request the handlers never see and closes the connection. Its log line holds
  // what is known of the request (nothing, when its request line could not be read).
  Task<void> writeStatusAndClose(Session& s, bhttp::status status,
                                 const bhttp::request_parser<bhttp::string_body>& parser) {
    auto start = std::chrono::steady_clock::now();
    bhttp::response<bhttp::string_body> res{status, 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = fmt::format("{} {}", static_cast<unsigned>(status), sv(bhttp::obsolete_reason(status)));
    res.prepare_payload();
    if (opts.requestIDs) {
      const auto& head = parser.get();
      bool known = !head.method_string().empty() && !head.target().empty();
      auto given = sv(head["X-Request-Id"]);
      std::string id = known && !given.empty() ? std::string(given) : opts.requestIDs->Next();
      std::string line = known ? RequestLogHead(id, sv(head.method_string()), false, sv(head[bhttp::field::host]),
                                                sv(head.target()), head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1",
                                                s.peer)
                               : RequestLogHead(id, "-", false, "", "", "-", s.peer);
      line += RequestLogTail(static_cast<int>(status), res.body().size(), std::chrono::steady_clock::now() - start);
      RequestLog(line);
    }
    s.stream.expires_after(opts.writeTimeout);
    error_code ec;
    co_await bhttp::async_write(s.stream, res, asio::redirect_error(asio::use_awaitable, ec));
    // The client may still be sending (a large upload): closing with unread input makes the
    // kernel send a reset, which can destroy the answer before it is read. Drain briefly.
    s.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    s.stream.expires_after(std::chrono::milliseconds(500));
    std::array<char, 16 * 1024> scratch;
    while (!ec) {
      co_await s.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Notices a client that goes away while its request runs and cancels the request.
  void watchClient(const std::shared_ptr<Session>& s, Ctx ctx, std::shared_ptr<bool> active) {
    if (s->buffer.size() > 0) return;  // a pipelined request is already here: the client is alive
    s->stream.socket().async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(s->stream.get_executor(), [s, ctx, active](error_code ec) {
          if (ec || !*active) return;
          char byte;
          ssize_t n = ::recv(s->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ctx.Cancel();
        }));
  }

  Task<void> serveSession(std::shared_ptr<Session> s) {
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(opts.headerLimit);
      parser.body_limit(opts.bodyLimit);
      s->idle = true;
      if (shuttingDown) co_return;
      s->stream.expires_after(opts.readTimeout);
      error_code ec;
      // Idle until the first byte of a request: a shutdown closes idle connections, and must
      // not cut off a request whose headers are on their way.
      if (s->buffer.size() == 0) {
        auto n = co_await s->stream.async_read_some(s->buffer.prepare(4096),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        s->buffer.commit(n);
        if (ec) co_return;
      }
      s->idle = false;
      co_await bhttp::async_read_header(s->stream, s->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      auto headersDone = std::chrono::steady_clock::now();
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await writeStatusAndClose(*s, bhttp::status::request_header_fields_too_large, parser);
        } else if (ec == bhttp::error::body_limit) {
          co_await writeStatusAndClose(*s, bhttp::status::payload_too_large, parser);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await writeStatusAndClose(*s, bhttp::status::bad_request, parser);
        }
        co_return;
      }
      auto& head = parser.get();
      if (!framingAcceptable(parser)) {
        co_await writeStatusAndClose(*s, bhttp::status::bad_request, parser);
        co_return;
      }
      if (head.version() == 11 && EqualFold(trimOWS(sv(head[bhttp::field::expect])), "100-continue") &&
          !parser.is_done()) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        co_await bhttp::async_write(s->stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (!parser.is_done()) {
        co_await bhttp::async_read(s->stream, s->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          if (ec == bhttp::error::body_limit) {
            co_await writeStatusAndClose(*s, bhttp::status::payload_too_large, parser);
          } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                     ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            co_await writeStatusAndClose(*s, bhttp::status::bad_request, parser);
          }
          co_return;
        }
      }
      auto msg = parser.release();
      bool keepAlive = msg.keep_alive();
      bool isHead = msg.method() == bhttp::verb::head;

      Request req;
      req.Method = std::string(sv(msg.method_string()));
      req.Target = std::string(sv(msg.target()));
      req.Path = pathOf(req.Target);
      req.Proto = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
      req.Host = std::string(sv(msg[bhttp::field::host]));
      for (const auto& f : msg) req.Header.Add(sv(f.name_string()), sv(f.value()));
      req.Body = std::move(msg.body());
      req.RemoteAddr = s->peer;
      req.PeerAddr = s->peer;
      s->ctx = req.Context;

      // Nothing can be delivered after the write deadline, so the request stops there.
      auto writeDeadline = headersDone + opts.writeTimeout;
      asio::steady_timer deadline(s->stream.get_executor(), writeDeadline);
      deadline.async_wait([ctx = req.Context](error_code e) {
        if (!e) ctx.Cancel(std::string(Ctx::kDeadlineExceeded));
      });
      auto watching = std::make_shared<bool>(true);
      watchClient(s, req.Context, watching);

      ResponseWriter w;
      co_await handler(req, w);

      *watching = false;
      s->stream.socket().cancel(ec);
      deadline.cancel();
      s->ctx.reset();

      if (std::chrono::steady_clock::now() >= writeDeadline) co_return;

      bhttp::response<bhttp::string_body> res;
      res.version(msg.version());
      res.result(static_cast<unsigned>(w.Status() == 0 ? 200 : w.Status()));
      for (const auto& [k, v] : w.Header().All()) res.insert(k, v);
      unsigned status = res.result_int();
      bool bodyless = status == 204 || status == 304 || status < 200;
      if (!bodyless) {
        if (!w.Body().empty() && w.Header().Get("Content-Type").empty()) {
          res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        }
        res.body() = w.Body();
        res.prepare_payload();
        if (isHead) res.body().clear();
      }
      keepAlive = keepAlive && !shuttingDown;
      res.keep_alive(keepAlive);
      s->stream.expires_at(writeDeadline);
      if (isHead) {
        bhttp::response_serializer<bhttp::string_body> sr{res};
        sr.split(true);
        co_await bhttp::async_write_header(s->stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await bhttp::async_write(s->stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !keepAlive) co_return;
    }
  }

  // The session is registered by the accept loop before this starts, so a shutdown never
  // misses a connection that was just accepted.
  Task<void> acceptLoop();

  Task<void> runSession(std::shared_ptr<Session> s) {
    try {
      co_await serveSession(s);
    } catch (const std::exception& e) {
      // The recovery middleware catches handler failures; this is the server's own.
      std::fprintf(stderr, "connection %s: %s\n", s->peer.c_str(), e.what());
    }
    error_code ec;
    s->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    s->stream.close();
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
};

Server::Server(asio::io_context& ioc, ServerOptions opts, Handler handler)
    : impl_(std::make_shared<Impl>(ioc, std::move(opts), std::move(handler))) {}

Server::~Server() = default;

Status Server::Listen() {
  const std::string& port = impl_->opts.port;
  unsigned long num = 0;
  bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) num = std::stoul(port);
  if (!numeric || num > 65535) return Fail(fmt::format("listen tcp: address :{}: invalid port", port));
  auto& acc = impl_->acceptor;
  error_code ec;
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(num));
  acc.open(ep.protocol(), ec);
  if (!ec) {
    acc.set_option(asio::ip::v6_only(false), ec);
  } else {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(num));
    acc.open(ep.protocol(), ec);
  }
  if (ec) return Fail(fmt::format("listen tcp :{}: socket: {}", port, ec.message()));
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail(fmt::format("listen tcp :{}: bind: {}", port, ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp :{}: listen: {}", port, ec.message()));
  return {};
}

unsigned short Server::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Serve() { asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::detached); }

Task<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer pause(self->acceptStrand);
  for (;;) {
    tcp::socket sock(asio::make_strand(self->ioc));
    error_code ec;
    co_await self->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (self->shuttingDown || ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors (or similar): give connections time to close, then go on.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto s = std::make_shared<Session>(std::move(sock));
    s->peer = peerText(s->stream.socket().remote_endpoint(ec));
    if (ec) continue;
    {
      std::lock_guard lock(self->mu);
      self->sessions.insert(s);
    }
    auto ex = s->stream.get_executor();
    asio::co_spawn(ex, self->runSession(std::move(s)), asio::detached);
  }
}

Task<void> Server::Shutdown(std::chrono::steady_clock::duration limit) {
  auto self = impl_;
  self->shuttingDown = true;
  asio::post(self->acceptStrand, [self] {
    error_code e;
    self->acceptor.close(e);
  });
  error_code ec;
  auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer tick(self->ioc);
  for (;;) {
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(self->mu);
      open.assign(self->sessions.begin(), self->sessions.end());
    }
    if (open.empty()) co_return;
    bool late = std::chrono::steady_clock::now() >= until;
    for (auto& s : open) {
      asio::post(s->stream.get_executor(), [s, late] {
        if (s->idle) {
          s->stream.cancel();
        } else if (late && s->ctx) {
          s->ctx->Cancel();
        }
      });
    }
    if (late) co_return;
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace lexgraph::web
