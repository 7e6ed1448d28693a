#pragma once
// Files compiled into the binary: the question page, the API document and its reference.
#include <span>
#include <string_view>

#include "internal/platform/web/router.hpp"

namespace lexgraph::assets {

struct File {
  std::string_view path;  // where it is served: /ui/<name>, /docs/<name> or /<name>
  std::string_view body;
};

// Every embedded file, sorted by its source path.
std::span<const File> Files();

// By the file's extension; unknown ones are served as bytes.
std::string_view ContentType(std::string_view path);

// The Content-Security-Policy of an HTML file: the API reference's differs in its styles.
std::string_view Policy(std::string_view path);

// A GET route per file; the page's index also answers at /ui/, and /ui sends the browser
// there; the reference's index also answers at /docs.
void Serve(web::Router& router);

}  // namespace lexgraph::assets
