#pragma once
// UTF-8 well-formedness check shared by the reader and the writer of this module.
#include <cstddef>
#include <string_view>

namespace lexgraph::json::detail {

// Length of the well-formed UTF-8 sequence that starts at s[i], whose byte is >= 0x80, or 0
// when that byte starts none (stray continuation byte, overlong form, surrogate, a code
// point beyond U+10FFFF, or a sequence cut short). An invalid byte then stands alone.
inline std::size_t ValidSequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto isCont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const unsigned char c = at(0);
  const std::size_t left = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && isCont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = at(1);
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && isCont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = at(1);
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && isCont(at(2)) && isCont(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace lexgraph::json::detail
