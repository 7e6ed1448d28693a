/*
 * Unicode-aware helpers over UTF-8 byte strings: lower-casing, white space tests, splitting into
 * words, trimming and rounding a byte offset to a character boundary. Each walks the string
 * forwards with DecodeUtf8, and a byte sequence that doesn't decode counts as non-space text and
 * is kept rather than rejected. Views returned point into the input, which must outlive them.
 */
#include "internal/platform/text/text.hpp"

#include <utf8proc.h>

#include <cstdint>

#include "internal/platform/text/utf8.hpp"

namespace lexgraph::text {
namespace {

// Writes cp as 1 to 4 UTF-8 bytes chosen by its range: U+00E9 becomes 0xC3 0xA9.
void encode(std::string& out, char32_t cp) {
  auto put = [&out](char32_t v) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(v))); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

bool isSpaceAt(const Utf8Char& d) { return d.valid && IsWhiteSpace(d.cp); }

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = DecodeUtf8(s, i);
    if (!d.valid) {
      // A byte that doesn't start a valid sequence is copied unchanged.
      out.push_back(s[i]);
    } else if (d.cp < 0x80) {
      out.push_back(ToLowerAscii(s[i]));
    } else {
      // A lowered character may take a different number of bytes, so the output need not match the
      // input's size.
      encode(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    }
    i += d.len;
  }
  return out;
}

bool IsWhiteSpace(char32_t c) {
  // clang-format off
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
  // clang-format on
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t wordStart = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = DecodeUtf8(s, i);
    // Invalid bytes aren't space and stay inside a word; runs of space yield no empty fields, so "
    // a  b " gives {"a", "b"}.
    if (isSpaceAt(d)) {
      if (inWord) words.push_back(s.substr(wordStart, i - wordStart));
      inWord = false;
    } else if (!inWord) {
      wordStart = i;
      inWord = true;
    }
    i += d.len;
  }
  if (inWord) words.push_back(s.substr(wordStart));
  return words;
}

std::string_view TrimSpace(std::string_view s) {
  // Decoding runs forwards only, so the end is found as the end of the last non-space character.
  std::size_t start = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = DecodeUtf8(s, i);
    if (!isSpaceAt(d)) {
      if (start == s.size()) start = i;
      end = i + d.len;
    }
    i += d.len;
  }
  // Empty or all-space input leaves start at the size and end at 0, giving an empty view.
  if (start >= end) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::size_t FloorCharBoundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  // A character is at most 4 bytes, so its lead byte is at most 3 back: in "é" (C3 A9), pos 1
  // finds a 2-byte character starting at 0 and returns 0.
  for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
    const auto d = DecodeUtf8(s, pos - back);
    if (d.valid && d.len > back) return pos - back;
  }
  return pos;
}

std::size_t CeilCharBoundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  const std::size_t start = FloorCharBoundary(s, pos);
  if (start == pos) return start;
  // Otherwise the next boundary is the end of the character holding pos: pos 1 in "é" gives 2.
  return start + DecodeUtf8(s, start).len;
}

}  // namespace lexgraph::text
