// .env content: any bytes parse or fail cleanly, and every parsed name is a valid name.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.hpp"
#include "internal/config/dotenv.hpp"

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lexgraph::fuzz::Require;
  auto entries = lexgraph::config::ParseDotenv(lexgraph::fuzz::Bytes(data, size));
  if (!entries) {
    Require(!entries.error().message().empty(), "failed without a message");
    return 0;
  }
  for (const auto& [name, value] : *entries) {
    Require(!name.empty() && std::all_of(name.begin(), name.end(), isNameChar), "parsed an invalid name");
  }
  return 0;
}
