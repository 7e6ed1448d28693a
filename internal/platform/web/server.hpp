#pragma once
// HTTP/1.1 (and 1.0) server: one coroutine per connection, the connections spread over
// event loops that each one thread runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/core/asio.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/web/http.hpp"
#include "internal/platform/web/middleware.hpp"

namespace lexgraph::web {

struct ServerOptions {
  std::string port = "8080";
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(15);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(15);
  std::uint32_t headerLimit = 64 * 1024;
  std::uint64_t bodyLimit = 16 * 1024 * 1024;
  // When set, requests the server answers itself (limits, malformed or ambiguous framing)
  // get a request-log line too, with identifiers from the same sequence as the handlers'.
  std::shared_ptr<RequestIDs> requestIDs;
  // When set, a body of ResponseBudget::kSmall bytes or more waits for its share before it
  // is written (unless its handler took one already), and is dropped if the write deadline
  // comes first.
  std::shared_ptr<ResponseBudget> responseBudget;
  // The most client connections served at once; 0: no cap. Those beyond it are accepted
  // and closed at once, and counted on stderr at most once a second.
  std::size_t maxConnections = 0;
};

// Raises the process's soft limit on open files to its hard limit; returns the soft limit
// now in force.
std::uint64_t RaiseOpenFileLimit();
// A cap on connections that leaves descriptors for everything else the process opens,
// with `loops` event loops.
std::size_t DefaultMaxConnections(std::uint64_t openFileLimit, std::size_t loops);

// What the server and its sessions share. Each session holds it, so it (and the handler
// chain in it) lives until the last connection has ended, whatever becomes of the Server.
struct ServerState;

class Server {
 public:
  // Connections are dealt in turn to `loops`, each of which must be run by exactly one
  // thread: a connection's steps and timers are then never run at once, without a strand.
  // The listener lives on the first loop.
  Server(std::vector<asio::io_context*> loops, ServerOptions opts, Handler handler);
  Server(asio::io_context& loop, ServerOptions opts, Handler handler);
  ~Server();

  // Opens the listening socket on all interfaces.
  Status Listen();
  unsigned short Port() const;
  // Starts accepting connections, until Shutdown.
  void Serve();
  // Stops accepting, closes idle connections and waits up to `limit` for requests in
  // progress; the requests still running then have their contexts cancelled.
  Task<void> Shutdown(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<ServerState> state_;
};

// SIGINT and SIGTERM, subscribed from construction: a signal that comes before Wait is
// kept, so one sent as soon as the port opens starts a shutdown rather than killing the
// process. Signals after the first are captured and ignored.
class StopSignals {
 public:
  explicit StopSignals(asio::io_context& ioc);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks the calling thread, which must not be one that runs the io_context, until the
  // first signal.
  void Wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lexgraph::web
