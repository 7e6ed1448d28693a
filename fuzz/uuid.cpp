// UUID text: whatever parses prints in canonical form and parses back to the same value.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.hpp"
#include "internal/platform/uuid/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lexgraph::fuzz::Require;
  const auto u = lexgraph::uuid::Parse(lexgraph::fuzz::Bytes(data, size));
  if (!u) return 0;
  const auto text = u->ToString();
  Require(text.size() == 36, "canonical form is not 36 characters");
  const auto again = lexgraph::uuid::Parse(text);
  Require(again.has_value() && *again == *u, "canonical form does not parse back to the same value");
  return 0;
}
