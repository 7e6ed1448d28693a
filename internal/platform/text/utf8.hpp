#pragma once
// Strict UTF-8 decoding, the one definition of well-formed text the service uses.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lexgraph::text {

struct Utf8Char {
  char32_t cp;      // the code point, or the lone byte when invalid
  std::size_t len;  // bytes taken: 1 for an invalid byte
  bool valid;
};

// Decodes the character at s[i] (i < s.size()). No overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut short: an invalid sequence counts as its first byte alone.
constexpr Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t b0 = at(0);
  const Utf8Char invalid{b0, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() - i < len || at(1) < lo || at(1) > hi) return invalid;
  for (std::size_t k = 2; k < len; ++k) {
    if ((at(k) & 0xC0) != 0x80) return invalid;
  }
  char32_t cp = b0 & (0xFFu >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (at(k) & 0x3Fu);
  return {cp, len, true};
}

}  // namespace lexgraph::text
