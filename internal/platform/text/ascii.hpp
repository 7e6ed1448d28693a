#pragma once
// ASCII-only helpers for text folded by byte and never by Unicode rules: protocol text
// (header names, JSON keys, UUID prefixes) and the English words search looks for.
#include <string_view>

namespace lexgraph::text {

constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithFoldAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Removes every byte of `set` at both ends.
constexpr std::string_view TrimChars(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return s.substr(0, 0);
  const auto last = s.find_last_not_of(set);
  return s.substr(first, last - first + 1);
}

// Blanks of HTTP fields (optional white space).
inline constexpr std::string_view kBlanks = " \t";
// The C locale's white space.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

}  // namespace lexgraph::text
