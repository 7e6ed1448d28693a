// Question bodies for the query endpoint: decoded text is always valid UTF-8.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.hpp"
#include "internal/query/query_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lexgraph::query::QueryRequest req;
  if (!lexgraph::query::DecodeQueryRequest(lexgraph::fuzz::Bytes(data, size), req)) return 0;
  lexgraph::fuzz::Require(lexgraph::fuzz::IsValidUtf8(req.Text), "decoded text is not valid UTF-8");
  return 0;
}
