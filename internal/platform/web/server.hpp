#pragma once
// HTTP/1.1 (and 1.0) server: one coroutine per connection on its own strand.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
};

class Server {
 public:
  Server(asio::io_context& ioc, ServerOptions opts, Handler handler);
  ~Server();

  // Opens the listening socket on all interfaces.
  Status Listen();
  unsigned short Port() const;
  // Starts accepting connections, until Shutdown.
  void Serve();
  // Stops accepting, closes idle connections and waits up to `limit` for requests in
  // progress; the requests still running then have their contexts cancelled.
  Task<void> Shutdown(std::chrono::steady_clock::duration limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lexgraph::web
