#pragma once
// Exact, segment-by-segment routing with {param} segments, a middleware chain and mounts.
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/web/http.hpp"

namespace lexgraph::web {

class Router {
 public:
  // Adds middlewares to the chain, the first one outermost.
  void Use(std::vector<Middleware> mws);
  void Handle(std::string method, const std::string& pattern, Handler h);
  // Sends `prefix`, `prefix/` and everything below `prefix/` to sub (built with this
  // router), with the path rewritten to "/" or "/" + the rest.
  void Mount(std::string prefix, std::shared_ptr<Router> sub);

  // The chain wrapped around route lookup, built after all registrations. It holds its own
  // copy of the routes: the router itself may go once it is built.
  Handler Build() const;
  // Every route's pattern as Request::Route names it, mounted ones under their prefix;
  // each once, in registration order.
  std::vector<std::string> Patterns() const;

  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    std::string pattern;  // mount prefixes included
  };
  struct Mounted {
    std::string prefix;
    std::shared_ptr<Router> sub;
  };

 private:
  Handler build(const std::string& outer) const;
  void patterns(const std::string& outer, std::vector<std::string>& out) const;

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
  std::vector<Mounted> mounts_;
};

bool IsStandardMethod(std::string_view m);

}  // namespace lexgraph::web
