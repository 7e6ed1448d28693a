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
#include "internal/platform/web/budget.hpp"

namespace lexgraph::web {

// Text known when the program is built, such as a fixed header name or value: a header
// set from it keeps a view instead of a copy.
class FixedText {
 public:
  consteval FixedText(const char* text) : text_(text) {}  // implicit: literals pass as they are
  std::string_view View() const { return text_; }

 private:
  std::string_view text_;
};

// A header name or value: a copy of the text given, or a view of fixed text.
class HeaderText {
 public:
  explicit HeaderText(std::string_view text) : owned_(text) {}
  explicit HeaderText(FixedText text) : fixed_(text.View()), isFixed_(true) {}
  std::string_view View() const { return isFixed_ ? fixed_ : std::string_view(owned_); }

 private:
  std::string owned_;
  std::string_view fixed_;
  bool isFixed_ = false;
};

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<HeaderText, HeaderText>;
  // The first value of name, or empty.
  std::string_view Get(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  // Set for fixed text: no copy, which matters for the headers every answer carries.
  void SetFixed(FixedText name, FixedText value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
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
  // The pattern of the route that answered ("/api/v1/query/units/{id}"), also for a 405
  // from a route's path; empty when no route did. It points into the built router, which
  // outlives its requests.
  std::string_view Route;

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
  // Write, taking the string whole when the body is still empty: a large body is not copied.
  void TakeBody(std::string data);
  // Keeps a share of the response budget until the response is done with.
  void Hold(ResponseBudget::Ticket ticket) { ticket_ = std::move(ticket); }
  bool Holds() const { return static_cast<bool>(ticket_); }

  bool WroteHeader() const { return status_ != 0; }
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  std::size_t BytesWritten() const { return body_.size(); }
  const Headers& Header() const { return header_; }

 private:
  ResponseBudget::Ticket ticket_;  // before the body: given back once the body is freed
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
