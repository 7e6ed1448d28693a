#include "internal/assets/assets.hpp"

#include <array>
#include <utility>

namespace lexgraph::assets {
namespace {

constexpr std::string_view kIndex = "/ui/index.html";
constexpr std::string_view kDocsIndex = "/docs/index.html";

// The page runs only its own files and talks only to this service, so injected markup in
// an ingested passage could neither load nor send anything.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// The API reference (api/docs) is the page's policy but for its styles, each admitted by its
// hash: the empty <style> elements its script fills through the CSSOM (which the policy does
// not see), the scrollbar stylesheet the script inserts as text, and the prerendered page's
// few style attributes. Any other inline style is refused.
constexpr std::string_view kDocsPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-hashes' "
    "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' "   // empty
    "'sha256-QMIg+bpjm3JdElJ388KYke01izlUW0UoNOeKjpMxdgc=' "   // .ps{overflow:hidden!important;...
    "'sha256-8ucB8MTp23X8MECIcsaiNrXLEt7UpKMNic5OTbS1okM=' "   // margin-right:-25px
    "'sha256-CoDpaiUSuJicPa0xMK5lD27axXPjZtvwFTPpRUyKuxM=' "   // top:0px;height:calc(100vh - 0px)
    "'sha256-n25w0ls9QTBd8yjUxYvB93C2u9ASI/GPieN601OBQlw=' "   // transform:translate(2px, -4px) rotate(180deg);...
    "'sha256-u+Lh/o69jjVio9Z/cuSZiWRfB8SZZOtQw4QZEjv8t6o='; "  // transform:translate(2px, 4px);...
    "img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

Task<void> serveFile(File file, web::ResponseWriter& w) {
  const auto type = ContentType(file.path);
  w.Header().Set("Content-Type", std::string(type));
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (type.starts_with("text/html")) w.Header().Set("Content-Security-Policy", std::string(Policy(file.path)));
  w.Write(file.body);
  co_return;
}

Task<void> toIndex(web::ResponseWriter& w) {
  w.Header().Set("Location", "/ui/");
  w.WriteHeader(308);
  co_return;
}

}  // namespace

std::string_view Policy(std::string_view path) { return path.starts_with("/docs/") ? kDocsPolicy : kPagePolicy; }

std::string_view ContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

void Serve(web::Router& router) {
  for (const File& f : Files()) {
    auto handler = [f](web::Request&, web::ResponseWriter& w) { return serveFile(f, w); };
    if (f.path == kIndex) {
      router.Handle("GET", "/ui/", handler);
      router.Handle("GET", "/ui", [](web::Request&, web::ResponseWriter& w) { return toIndex(w); });
    }
    if (f.path == kDocsIndex) router.Handle("GET", "/docs", handler);
    router.Handle("GET", std::string(f.path), std::move(handler));
  }
}

}  // namespace lexgraph::assets
