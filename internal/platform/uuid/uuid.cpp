/*
 * Converts UUIDs between 16 bytes and text. Parse chooses a layout by the text's length alone and
 * strips any wrapper or prefix. parseDigits then fills the bytes two hex digits at a time.
 * ToString writes the hyphenated layout back in lower case.
 */
#include "internal/platform/uuid/uuid.hpp"

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::uuid {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens at the canonical positions when hyphenated.
std::optional<Uuid> parseDigits(std::string_view s, bool hyphenated) {
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens come before bytes 4, 6, 8 and 10, which are text offsets 8, 13, 18 and 23. The
    // length checked in Parse keeps every read inside s.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hexValue(s[pos]);
    int lo = hexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

}  // namespace

bool Uuid::IsNil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::ToString() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

std::optional<Uuid> Parse(std::string_view text) {
  switch (text.size()) {
    case 36:
      return parseDigits(text, true);
    case 32:
      return parseDigits(text, false);
    case 38:
      // Only the length is checked here, so the two outer characters are dropped whatever they
      // are; "(...)" parses like "{...}".
      return parseDigits(text.substr(1, 36), true);
    case 45:
      if (!text::StartsWithFoldAscii(text, "urn:uuid:")) return std::nullopt;
      return parseDigits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

}  // namespace lexgraph::uuid
