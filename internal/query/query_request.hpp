#pragma once
// The body of a question posted to the query endpoint.
#include <optional>
#include <string>
#include <string_view>

namespace lexgraph::query {

struct QueryRequest {
  std::string Text;
  std::optional<bool> Debug;
};

// Reads the first JSON value of body into req. False when the body is empty or malformed,
// is neither an object nor null, or a known key holds a value of the wrong kind.
bool DecodeQueryRequest(std::string_view body, QueryRequest& req);

}  // namespace lexgraph::query
