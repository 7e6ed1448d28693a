/*
 * Routes a request by splitting its path on '/' and comparing it segment by segment with each
 * registered pattern, where a `{name}` segment captures any non-empty segment. Build freezes the
 * routes into a shared, immutable Table and builds each mounted router recursively, with its
 * patterns prefixed. It then wraps the lookup in the middlewares. Lookup order is fixed: an
 * unknown method gets 405, then routes are tried in registration order, then mounts, then a plain
 * 404. A path that matches a route under another method gets 405 with Allow and never reaches a
 * mount.
 */
#include "internal/platform/web/router.hpp"

#include <algorithm>
#include <array>

#include <boost/container/small_vector.hpp>

namespace lexgraph::web {
namespace {

// Views into path; a request's path rarely has more segments than fit on the stack.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Every '/' starts a new segment, so "/" gives ["", ""], "/a/" gives ["", "a", ""] and "//a" gives
// ["", "", "a"]. This is why trailing or doubled slashes never match a pattern without them. The
// views borrow from `path`, which must outlive the result.
Segments splitPath(std::string_view path) {
  Segments out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Needs at least one character between the braces, so "{}" is matched literally.
bool isParam(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

bool matchSegments(const std::vector<std::string>& pattern, const Segments& path,
                   std::vector<std::pair<std::string, std::string>>* params) {
  // Equal counts mean a parameter never spans a slash: "/units/a/b" fails against "/units/{id}".
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (isParam(pattern[i])) {
      // An empty segment cannot fill a parameter, so "/units/" is a 404 rather than a match with
      // id "".
      if (path[i].empty()) return false;
      // Strips the braces, so "{id}" is stored as "id". Captures are only collected when a vector
      // is passed.
      if (params) params->emplace_back(pattern[i].substr(1, pattern[i].size() - 2), path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Exact, case-sensitive comparison, so "get" is not a standard method.
bool IsStandardMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 9> kMethods = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                               "PATCH",   "POST",   "PUT", "TRACE"};
  for (auto s : kMethods) {
    if (s == m) return true;
  }
  return false;
}

// Appends, so a later Use call's middlewares sit inside those of earlier calls.
void Router::Use(std::vector<Middleware> mws) {
  for (auto& m : mws) middlewares_.push_back(std::move(m));
}

// The pattern is split once, here; the views are copied into strings before `pattern` goes out of
// scope.
void Router::Handle(std::string method, const std::string& pattern, Handler h) {
  auto segments = splitPath(pattern);
  routes_.push_back({std::move(method), {segments.begin(), segments.end()}, std::move(h), pattern});
}

// Mounts are tried in the order added; the first matching prefix wins.
void Router::Mount(std::string prefix, std::shared_ptr<Router> sub) {
  mounts_.push_back({std::move(prefix), std::move(sub)});
}

namespace {

// A mounted route's own "/" is the mount point itself.
std::string joinPattern(const std::string& outer, const std::string& pattern) {
  // For example, outer "/api/v1/query" joined with "/" gives "/api/v1/query", and joined with
  // "/ingest" gives "/api/v1/query/ingest".
  if (outer.empty()) return pattern;
  return pattern == "/" ? outer : outer + pattern;
}

struct BuiltMount {
  std::string prefix;
  // The sub-router's fully built handler, its own middlewares included.
  Handler chain;
};

struct Table {
  std::vector<Router::Route> routes;
  std::vector<BuiltMount> mounts;
};

// An already-finished task, for answers written without awaiting anything.
Task<void> answered() { co_return; }

// Finds the handler and hands back its task: the lookup needs no coroutine of its own.
Task<void> route(const Table& table, Request& req, ResponseWriter& w) {
  // Rejected before the path is examined, so no Allow header is sent.
  if (!IsStandardMethod(req.Method)) {
    w.WriteHeader(405);
    return answered();
  }
  auto segments = splitPath(req.Path);
  // The methods of routes whose pattern matched the path but whose method did not, in registration
  // order.
  std::vector<std::string> allowed;
  for (const auto& r : table.routes) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!matchSegments(r.segments, segments, &params)) continue;
    // The first matching pattern names the request even when the answer turns out to be a 405.
    if (req.Route.empty()) req.Route = r.pattern;  // a 405 is named by the path's route too
    if (r.method == req.Method) {
      req.Route = r.pattern;
      for (auto& p : params) req.Params.push_back(std::move(p));
      // The handler's own task is returned unawaited; captured parameters have already been
      // appended to req.Params.
      return r.handler(req, w);
    }
    allowed.push_back(r.method);
  }
  if (!allowed.empty()) {
    for (auto& m : allowed) w.Header().Add("Allow", m);
    w.WriteHeader(405);
    return answered();
  }
  for (const auto& m : table.mounts) {
    std::string_view path = req.Path;
    // Both "/api/v1/query" and "/api/v1/query/" reach the sub-router as "/".
    if (path == m.prefix || path == m.prefix + "/") {
      req.Path = "/";
    } else if (path.starts_with(m.prefix + "/")) {
      req.Path = std::string(path.substr(m.prefix.size()));
    } else {
      continue;
    }
    return m.chain(req, w);
  }
  PlainError(w, "404 page not found", 404);
  return answered();
}

}  // namespace

Handler Router::Build() const { return build(""); }

Handler Router::build(const std::string& outer) const {
  // Copying the routes means the handler no longer depends on the Router.
  Table t{routes_, {}};
  for (auto& r : t.routes) r.pattern = joinPattern(outer, r.pattern);
  // The sub-router is built with the accumulated prefix, so nested mounts name their routes with
  // every prefix above them.
  for (const auto& m : mounts_) t.mounts.push_back({m.prefix, m.sub->build(outer + m.prefix)});
  // A const table shared by every copy of the handler.
  auto table = std::make_shared<const Table>(std::move(t));
  Handler h = [table](Request& req, ResponseWriter& w) { return route(*table, req, w); };
  // Wrapping in reverse makes the first middleware outermost: for [A, B] the result is
  // A(B(lookup)).
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// Top-level patterns need no prefix.
std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  patterns("", out);
  return out;
}

void Router::patterns(const std::string& outer, std::vector<std::string>& out) const {
  for (const auto& r : routes_) {
    auto p = joinPattern(outer, r.pattern);
    // A linear search keeps the first occurrence, so a pattern registered under several methods is
    // listed once.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  // Mounted routers add their patterns after this router's own routes.
  for (const auto& m : mounts_) m.sub->patterns(outer + m.prefix, out);
}

}  // namespace lexgraph::web
