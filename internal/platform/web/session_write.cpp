// Writing responses: the handler's answer, the interim 100, and the server's own refusals.
#include <array>

#include <fmt/format.h>
#include <boost/beast/http.hpp>

#include "internal/platform/web/log.hpp"
#include "internal/platform/web/response.hpp"
#include "internal/platform/web/session.hpp"

namespace lexgraph::web {
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Task<bool> Session::writeResponse(Exchange& x) {
  ResponseWriter& w = x.w;
  const auto deadline = x.headersDone + server_->opts.writeTimeout;
  setDeadline(Phase::io, deadline);
  if (const auto& budget = server_->opts.responseBudget;
      budget && !w.Holds() && w.Body().size() >= ResponseBudget::kSmall && !x.isHead) {
    // A shutdown past its limit cancels the wait as it would a request.
    ctx_ = Ctx();
    auto ticket = co_await budget->Acquire(w.Body().size(), *ctx_, deadline);
    ctx_.reset();
    if (!ticket) co_return false;  // too late to be delivered
    w.Hold(std::move(ticket));
  }
  bool keepAlive = x.keepAlive && !server_->shuttingDown;
  if (auto head = ResponseHead(w, x.version, keepAlive)) {
    bool body = !x.isHead && !Bodyless(w.Status() == 0 ? 200 : w.Status());
    co_return co_await writeBytes(*head, body ? std::string_view(w.Body()) : std::string_view()) && keepAlive;
  }
  error_code ec;
  auto res = BeastResponse(w, x.version, keepAlive, x.isHead);
  co_await bhttp::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keepAlive;
}

Task<bool> Session::writeBytes(std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  error_code ec;
  co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Written as bytes: one more Beast write operation would add seconds to this file's build.
Task<bool> Session::writeContinue() { return writeBytes("HTTP/1.1 100 Continue\r\n\r\n", {}); }

Task<void> Session::refuse(Refused r) {
  auto start = Clock::now();
  auto status = static_cast<bhttp::status>(r.status);
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  auto reason = bhttp::obsolete_reason(status);
  res.body() = fmt::format("{} {}", r.status, std::string_view(reason.data(), reason.size()));
  res.prepare_payload();
  if (const auto& ids = server_->opts.requestIDs) {
    std::string line;
    if (r.line) {
      const RequestLine& l = *r.line;
      line = RequestLogHead(l.requestID.empty() ? ids->Next() : l.requestID, l.method, false, l.host, l.target,
                            l.version == 10 ? "HTTP/1.0" : "HTTP/1.1", peer_);
    } else {
      line = RequestLogHead(ids->Next(), "-", false, "", "", "-", peer_);
    }
    RequestLogTail(line, static_cast<int>(r.status), res.body().size(), Clock::now() - start);
    RequestLog(line);
  }
  setDeadline(Phase::io, Clock::now() + server_->opts.writeTimeout);
  error_code ec;
  co_await bhttp::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
  // The client may still be sending (a large upload): closing with unread input makes the
  // kernel send a reset, which can destroy the answer before it is read. Drain briefly.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(Phase::io, Clock::now() + std::chrono::milliseconds(500));
  std::array<char, 16 * 1024> scratch;
  while (!ec) {
    co_await socket_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace lexgraph::web
