// Reading requests and running the handler chain; writing is in session_write.cpp.
#include "internal/platform/web/session.hpp"

#include <sys/socket.h>

#include <cstdio>
#include <iterator>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/text/ascii.hpp"
#include "internal/platform/web/framing.hpp"

namespace lexgraph::web {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::string_body>;

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view bytesOf(const beast::flat_buffer& b) { return {static_cast<const char*>(b.data().data()), b.size()}; }

// The status the server answers itself when reading a request failed; none when the
// connection ended or timed out and there is no one to answer.
std::optional<unsigned> statusForReadError(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return 400;
  }
  return std::nullopt;
}

// Framing that could let a proxy and us disagree on where a request ends is refused.
bool framingAcceptable(const Parser& parser) {
  const auto& req = parser.get();
  std::size_t te = 0, cl = 0, host = 0;
  std::string_view teValue;
  for (const auto& f : req) {
    if (f.name() == bhttp::field::transfer_encoding) {
      ++te;
      teValue = text::TrimChars(sv(f.value()), text::kBlanks);
    } else if (f.name() == bhttp::field::content_length) {
      ++cl;
    } else if (f.name() == bhttp::field::host) {
      ++host;
    }
  }
  if (te > 0 && (te > 1 || cl > 0 || req.version() != 11 || !text::EqualFoldAscii(teValue, "chunked"))) return false;
  if (req.version() == 11 && host != 1) return false;
  return true;
}

bool expectsContinue(const Parser& parser) {
  const auto& head = parser.get();
  return head.version() == 11 && !parser.is_done() &&
         text::EqualFoldAscii(text::TrimChars(sv(head[bhttp::field::expect]), text::kBlanks), "100-continue");
}

Session::Refused refusal(unsigned status, const Parser& parser) {
  const auto& head = parser.get();
  Session::Refused r{status, std::nullopt};
  if (!head.method_string().empty() && !head.target().empty()) {
    r.line = Session::RequestLine{std::string(sv(head.method_string())), std::string(sv(head.target())),
                                  std::string(sv(head[bhttp::field::host])), std::string(sv(head["X-Request-Id"])),
                                  head.version()};
  }
  return r;
}

std::string pathOf(std::string_view target) {
  // absolute-form ("http://host/path") routes by its path
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

// Copies the request's head into the exchange once the header is read: fields that a
// chunked body's trailer adds later never reach the handlers.
void takeHead(const bhttp::request<bhttp::string_body>& msg, const std::string& peer,
              Session::Clock::time_point headersDone, Session::Exchange& x) {
  x.version = msg.version();
  x.keepAlive = msg.keep_alive();
  x.isHead = msg.method() == bhttp::verb::head;
  x.headersDone = headersDone;
  Request& req = x.req;
  req.Method = std::string(sv(msg.method_string()));
  req.Target = std::string(sv(msg.target()));
  req.Path = pathOf(req.Target);
  req.Proto = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
  req.Host = std::string(sv(msg[bhttp::field::host]));
  req.Header.Reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.Header.Add(sv(f.name_string()), sv(f.value()));
  // Room for the fields a handler chain sets on the answer (CORS, type, options).
  x.w.Header().Reserve(8);
  req.RemoteAddr = peer;
  req.PeerAddr = peer;
}

}  // namespace

void ServerState::Forget(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  if (sessions.empty() && drained) Parked::Wake(drained);
}

Session::Session(std::shared_ptr<ServerState> server, tcp::socket socket, std::string peer)
    : server_(std::move(server)), socket_(std::move(socket)), peer_(std::move(peer)), timer_(socket_.get_executor()) {}

void Session::StopIfIdle() {
  error_code ec;
  if (idle_) socket_.cancel(ec);
}

void Session::CancelRequest() {
  if (ctx_) ctx_->Cancel();
}

Task<void> Session::Run(std::shared_ptr<Session> self) {
  try {
    co_await self->serve();
  } catch (const std::exception& e) {
    // The recovery middleware catches handler failures; this is the server's own.
    std::fprintf(stderr, "connection %s: %s\n", self->peer_.c_str(), e.what());
  }
  error_code ec;
  self->socket_.shutdown(tcp::socket::shutdown_send, ec);
  self->socket_.close(ec);
  self->phase_ = Phase::none;
  self->timer_.cancel();  // its wait holds the session
  self->server_->Forget(self);
}

Task<void> Session::serve() {
  for (;;) {
    Exchange x;
    Read read = co_await readRequest(x);
    if (auto* refused = std::get_if<Refused>(&read)) {
      co_await refuse(std::move(*refused));
      co_return;
    }
    if (!std::holds_alternative<Arrived>(read)) co_return;
    if (!co_await dispatch(x)) co_return;
    if (!co_await writeResponse(x)) co_return;
  }
}

Task<Session::Read> Session::readRequest(Exchange& x) {
  const ServerOptions& opts = server_->opts;
  Parser parser;
  parser.header_limit(opts.headerLimit);
  parser.body_limit(opts.bodyLimit);
  idle_ = true;
  if (server_->shuttingDown) co_return Ended{};
  setDeadline(Phase::io, Clock::now() + opts.readTimeout);
  error_code ec;
  // Idle until the first byte of a request: a shutdown closes idle connections, and must
  // not cut off a request whose headers are on their way.
  if (buffer_.size() == 0) {
    auto n = co_await socket_.async_read_some(buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(n);
    if (ec) co_return Ended{};
  }
  idle_ = false;
  // The parser sees the header once, whole (most arrive so, and are parsed where they
  // lie), or up to the byte that makes it malformed: fed piecemeal, it waits for an end
  // that a header with bare LFs never has, and answers a request sent byte by byte
  // differently from the same request sent at once.
  HeaderScan head;
  for (;;) {
    Scan scan = head.Feed(bytesOf(buffer_), opts.headerLimit);
    if (scan == Scan::bad) {
      if (head.Pos() > 0) parser.put(asio::buffer(buffer_.data().data(), head.Pos()), ec);
      co_return refusal(ec && ec != bhttp::error::need_more ? statusForReadError(ec).value_or(400) : 400, parser);
    }
    if (scan == Scan::complete) {
      buffer_.consume(parser.put(buffer_.data(), ec));
      break;
    }
    if (buffer_.size() >= opts.headerLimit) {
      // The parser is shown the same bytes however they came; an error in them wins.
      parser.put(asio::buffer(buffer_.data().data(), opts.headerLimit), ec);
      if (!ec || ec == bhttp::error::need_more) ec = bhttp::error::header_limit;
      break;
    }
    auto n = co_await socket_.async_read_some(buffer_.prepare(8192), asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(n);
    if (ec) co_return Ended{};
  }
  auto headersDone = Clock::now();
  if (ec) {
    if (auto status = statusForReadError(ec)) co_return refusal(*status, parser);
    co_return Ended{};
  }
  if (!framingAcceptable(parser)) co_return refusal(400, parser);
  takeHead(parser.get(), peer_, headersDone, x);
  if (expectsContinue(parser) && !co_await writeContinue()) co_return Ended{};
  parser.eager(true);
  const bool chunked = parser.chunked();
  ChunkScan chunks(opts.headerLimit);
  while (!parser.is_done()) {
    std::size_t usable = buffer_.size();
    const bool bad = chunked && chunks.Feed(bytesOf(buffer_)) == Scan::bad;
    if (bad) usable = chunks.Pos();
    if (usable > 0) {
      auto used = parser.put(asio::buffer(buffer_.data().data(), usable), ec);
      buffer_.consume(used);
      chunks.Consumed(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) co_return refusal(statusForReadError(ec).value_or(400), parser);
      if (parser.is_done()) break;
    }
    if (bad) co_return refusal(400, parser);
    auto n =
        co_await socket_.async_read_some(buffer_.prepare(64 * 1024), asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(n);
    if (ec) co_return Ended{};
  }
  x.req.Body = std::move(parser.get().body());
  co_return Arrived{};
}

void Session::setDeadline(Phase phase, Clock::time_point due) {
  phase_ = phase;
  due_ = due;
  if (phase != Phase::none && (!armedFor_ || due < *armedFor_)) armTimer(due);
}

void Session::armTimer(Clock::time_point at) {
  armedFor_ = at;
  timer_.expires_at(at);  // a wait still pending ends, aborted, and is ignored
  timer_.async_wait([self = shared_from_this(), arming = ++armings_](error_code ec) { self->onTimer(arming, ec); });
}

void Session::onTimer(std::uint64_t arming, error_code ec) {
  if (arming != armings_) return;
  armedFor_.reset();
  if (ec || phase_ == Phase::none) return;  // the next phase arms it again
  if (Clock::now() < due_) {
    armTimer(due_);
    return;
  }
  if (phase_ == Phase::io) {
    socket_.close(ec);  // the read or write in progress fails, and so would the next
  } else if (ctx_) {
    ctx_->Cancel(std::string(Ctx::kDeadlineExceeded));
  }
  phase_ = Phase::none;
}

void Session::guard(std::uint64_t request) {
  // A pipelined request already read shows a client that is alive.
  if (request != requests_ || !ctx_ || buffer_.size() > 0) return;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), ctx = *ctx_, request](error_code ec) {
    if (ec || request != self->requests_ || !self->watching_) return;
    char byte;
    ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ctx.Cancel();
  });
}

Task<bool> Session::dispatch(Exchange& x) {
  ctx_ = x.req.Context;
  const std::uint64_t request = ++requests_;
  // Nothing can be delivered after the write deadline, so the request stops there.
  const auto writeDeadline = x.headersDone + server_->opts.writeTimeout;
  setDeadline(Phase::handler, writeDeadline);
  // A client that goes away cancels its request. A handler that answers without waiting
  // (most do: the health check, every error) needs no watch, which costs a socket
  // operation: a handler posted to this loop arms it, and runs only once the handler waits.
  asio::post(socket_.get_executor(), [self = shared_from_this(), request] { self->guard(request); });

  co_await server_->handler(x.req, x.w);

  setDeadline(Phase::none, {});
  if (watching_) {
    watching_ = false;
    error_code ec;
    socket_.cancel(ec);
  }
  ctx_.reset();
  co_return Clock::now() < writeDeadline;
}

}  // namespace lexgraph::web
