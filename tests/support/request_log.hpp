#pragma once
// The request log's lines, taken apart for tests.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lexgraph::testing {

// "2025/03/07 09:41:05 [id] "GET http://host/path HTTP/1.1" from 127.0.0.1:5000 - 200 2B in 41.2µs"
struct RequestLogLine {
  std::string stamp;  // "2025/03/07 09:41:05"
  std::string id, method, url, proto, from, status, bytes, took;
};

// nullopt when the line does not have that shape.
std::optional<RequestLogLine> ParseRequestLogLine(std::string_view line);

// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

}  // namespace lexgraph::testing
