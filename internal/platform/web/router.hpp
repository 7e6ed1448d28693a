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
  void Handle(std::string method, std::string pattern, Handler h);
  // Sends `prefix`, `prefix/` and everything below `prefix/` to sub, with the path rewritten
  // to "/" or "/" + the rest.
  void Mount(std::string prefix, std::shared_ptr<Router> sub);

  // The chain wrapped around route lookup. Build it once, after all registrations.
  Handler Build();

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
  };
  Task<void> route(Request& req, ResponseWriter& w);

  std::vector<Middleware> middlewares_;
  std::vector<std::pair<Route, Handler>> routes_;
  std::vector<std::pair<std::string, std::shared_ptr<Router>>> mounts_;
  Handler subChain_;
};

bool IsStandardMethod(std::string_view m);

}  // namespace lexgraph::web
