#pragma once
// UTF-8 text helpers: simple Unicode lower-casing, White_Space splitting and trimming.
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::text {

// Maps each character to its simple lower-case form; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
// True for code points with the Unicode White_Space property.
bool IsWhiteSpace(char32_t c);
// Splits at runs of White_Space characters; no empty words.
std::vector<std::string_view> Fields(std::string_view s);
// Removes White_Space characters at both ends.
std::string_view TrimSpace(std::string_view s);
// Moves pos back to the start of the UTF-8 character it falls in (pos itself if at a boundary).
std::size_t FloorCharBoundary(std::string_view s, std::size_t pos);
// Moves pos forward to the end of the UTF-8 character it falls in (pos itself if at a boundary).
// Both treat an invalid byte as a character of its own and clamp pos to s.size().
std::size_t CeilCharBoundary(std::string_view s, std::size_t pos);

}  // namespace lexgraph::text
