/*
 * Splits captured output into lines and takes each request log line apart into nine text fields
 * with one regular expression.
 */
#include "tests/support/request_log.hpp"

#include <re2/re2.h>

namespace lexgraph::testing {

std::optional<RequestLogLine> ParseRequestLogLine(std::string_view line) {
  static const RE2 re(
      R"re((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[([^\]]*)\] "(\S+) (\S+) (HTTP/1\.[01])" from (\S+) - (\d{3}) (\d+)B in ((?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?(?:ns|µs|ms|s)))re");
  RequestLogLine l;
  // FullMatch must cover the whole line, so trailing text rejects it.
  if (!RE2::FullMatch(line, re, &l.stamp, &l.id, &l.method, &l.url, &l.proto, &l.from, &l.status, &l.bytes, &l.took)) {
    return std::nullopt;
  }
  return l;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    // Skips the line feed, so a text ending in one gives no empty last line.
    start = nl + 1;
  }
  return out;
}

}  // namespace lexgraph::testing
