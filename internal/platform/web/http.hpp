#pragma once
// Plain request/response types the handlers see; Beast stays inside the server.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/task.hpp"

namespace lexgraph::web {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of name, or empty.
  std::string_view Get(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;
  std::string Target;  // path and query exactly as sent
  std::string Path;    // routed path; a mount rewrites it
  std::string Proto;   // "HTTP/1.1"
  std::string Host;
  bool TLS = false;
  Headers Header;
  std::string Body;
  std::string RemoteAddr;  // "ip:port" of the peer, or a forwarded bare IP
  std::string PeerAddr;    // the TCP peer, never rewritten
  std::string RequestID;
  Ctx Context;
  std::vector<std::pair<std::string, std::string>> Params;

  std::string_view Param(std::string_view name) const;
};

// Buffers one response; the server writes it after the handler chain returns.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // The first status wins; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body; sends 200 first when no status was set.
  void Write(std::string_view data);

  bool WroteHeader() const { return status_ != 0; }
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  std::size_t BytesWritten() const { return body_.size(); }
  const Headers& Header() const { return header_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
};

// A handler's request and writer live until the task it returns has completed; that is the
// one reference a handler's coroutine may keep. Anything else it needs it takes by value:
// a handler made by a lambda forwards to a named coroutine rather than being a capturing
// coroutine itself, whose captures would die with the lambda.
using Handler = std::function<Task<void>(Request&, ResponseWriter&)>;
// Takes the next handler and returns one that wraps it.
using Middleware = std::function<Handler(Handler)>;
// The next stage as a wrapping stage keeps it: shared, so each request copies a pointer.
using Next = std::shared_ptr<const Handler>;

// The plain-text error answer: message plus a line feed.
void PlainError(ResponseWriter& w, std::string_view message, int status);

}  // namespace lexgraph::web
