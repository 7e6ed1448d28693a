#pragma once
// A handler called directly, as the server calls it, without a socket in between.
#include <string>
#include <utility>

#include "internal/platform/web/http.hpp"
#include "tests/support/run.hpp"

namespace lexgraph::testing {

struct Answer {
  int status = 0;
  std::string body;
  web::Headers header;
};

inline Answer Call(const web::Handler& h, std::string method, std::string path) {
  web::Request req;
  req.Method = std::move(method);
  req.Path = path;
  req.Target = std::move(path);
  web::ResponseWriter w;
  asio::io_context ioc;
  RunSync(ioc, h(req, w));
  return {w.Status(), w.Body(), w.Header()};
}

}  // namespace lexgraph::testing
