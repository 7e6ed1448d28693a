#pragma once
// One client connection of the server, served as a loop of named steps: read a request,
// dispatch it to the handler chain, write the response. Internal to the server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "internal/platform/core/asio.hpp"
#include "internal/platform/core/parked.hpp"
#include "internal/platform/web/server.hpp"

namespace lexgraph::web {

class Session;

struct ServerState {
  ServerState(std::vector<asio::io_context*> l, ServerOptions o, Handler h)
      : loops(std::move(l)), opts(std::move(o)), handler(std::move(h)), acceptor(*loops.front()) {}

  const std::vector<asio::io_context*> loops;
  const ServerOptions opts;
  const Handler handler;
  // On the first loop, where the accept loop and the shutdown's close of it meet.
  asio::ip::tcp::acceptor acceptor;
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  std::shared_ptr<Parked> drained;  // a shutdown waiting for the last session

  // A session has ended.
  void Forget(const std::shared_ptr<Session>& s);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(std::shared_ptr<ServerState> server, asio::ip::tcp::socket socket, std::string peer);

  // Serves the connection until it ends, then closes it and leaves the server's set. The
  // accept loop registers the session before this starts, so a shutdown never misses it.
  static Task<void> Run(std::shared_ptr<Session> self);

  asio::any_io_executor Executor() { return socket_.get_executor(); }
  // On the session's loop. A shutdown closes the connection when it waits for a request...
  void StopIfIdle();
  // ...and, past its limit, cancels the request in progress.
  void CancelRequest();

  // One request and its answer. serve() owns it and awaits each step on it at once, so the
  // steps take it by reference and the request is never copied or moved.
  struct Exchange {
    Request req;
    unsigned version = 11;
    bool keepAlive = true;
    bool isHead = false;
    Clock::time_point headersDone;
    ResponseWriter w;
  };
  // What is known of a request the server answers itself, for its log line.
  struct RequestLine {
    std::string method, target, host, requestID;
    unsigned version = 11;
  };
  // A request refused by the server itself (limits, malformed or ambiguous framing); the
  // connection closes after the answer.
  struct Refused {
    unsigned status;
    std::optional<RequestLine> line;  // none when not even the request line was read
  };
  // The connection ended (or timed out) with no one to answer.
  struct Ended {};
  // The request has been read into the exchange.
  struct Arrived {};
  using Read = std::variant<Ended, Refused, Arrived>;

 private:
  Task<void> serve();
  Task<Read> readRequest(Exchange& x);
  // Runs the handler chain. False when the write deadline passed first: nothing can be
  // delivered after it.
  Task<bool> dispatch(Exchange& x);
  // False when the connection is to close.
  Task<bool> writeResponse(Exchange& x);
  // False when the connection failed.
  Task<bool> writeBytes(std::string_view head, std::string_view body);
  Task<bool> writeContinue();
  Task<void> refuse(Refused r);
  // Arms the watch for a departing client, for the request numbered `request` if it is
  // still running.
  void guard(std::uint64_t request);

  // What the connection's deadline, when it passes, acts on.
  enum class Phase {
    none,     // nothing: between steps
    io,       // a read or a write: the connection is closed
    handler,  // the handler chain: the request's context is cancelled
  };
  // The connection has one timer, kept lazily: a phase only records its deadline, and the
  // timer, set no later than the deadline it may have to act on, looks again when it fires.
  // A request costs no timer operation, where a timer armed and cancelled per read and per
  // write cost a fifth of a request's work.
  void setDeadline(Phase phase, Clock::time_point due);
  void armTimer(Clock::time_point at);
  void onTimer(std::uint64_t arming, boost::system::error_code ec);

  std::shared_ptr<ServerState> server_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string peer_;
  bool idle_ = true;
  std::optional<Ctx> ctx_;      // the request in progress
  std::uint64_t requests_ = 0;  // numbers the requests, so a late arming finds its own gone
  bool watching_ = false;       // the watch is armed for the request in progress
  Phase phase_ = Phase::none;
  Clock::time_point due_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armedFor_;
  std::uint64_t armings_ = 0;  // numbers the timer's waits: only the latest one acts
};

}  // namespace lexgraph::web
