// Question bodies for the search endpoint: a question that decodes has text and a limit
// in range; a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz/fuzz.hpp"
#include "internal/search/search_request.hpp"

namespace {

// Low enough that inputs reach the refusal of long questions.
constexpr std::size_t kMaxWords = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lexgraph::fuzz::Require;
  auto got = lexgraph::search::DecodeSearchRequest(lexgraph::fuzz::Bytes(data, size), kMaxWords);
  if (const auto* refusal = std::get_if<std::string>(&got)) {
    Require(!refusal->empty(), "refused without a message");
    return 0;
  }
  const auto& q = std::get<lexgraph::graph::search::SearchQuestion>(got);
  Require(!q.Text.empty(), "accepted a question without text");
  Require(lexgraph::fuzz::IsValidUtf8(q.Text), "decoded text is not valid UTF-8");
  Require(q.Limit >= 1 && q.Limit <= 50, "accepted a limit outside 1..50");
  return 0;
}
