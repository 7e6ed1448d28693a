#include "internal/platform/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lexgraph::text {
namespace {

TEST(ToLower, MapsEachCharacterToItsSimpleLowerCase) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Driving LICENCE 42!", "driving licence 42!"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                // Été -> été
      {"\xCE\xA3\xCE\xA9\xCE\xA3", "\xCF\x83\xCF\x89\xCF\x83"},  // ΣΩΣ -> σωσ: no final-sigma rule
      {"\xC3\x87"
       "a",
       "\xC3\xA7"
       "a"},  // Ça -> ça
      // İ (2 bytes) lower-cases to plain 'i' (1 byte): no combining dot is added.
      {"\xC4\xB0stanbul", "istanbul"},
      // Kelvin sign (3 bytes) -> 'k' (1 byte); Ⱥ (2 bytes) -> ⱥ (3 bytes).
      {"\xE2\x84\xAA", "k"},
      {"\xC8\xBA", "\xE2\xB1\xA5"},
      // ẞ lower-cases to ß, never to "ss".
      {"\xE1\xBA\x9E", "\xC3\x9F"},
      // Invalid bytes are copied as they are, the valid text around them is still mapped.
      {"A\xFF"
       "B\xC3"
       "C\x80"
       "D",
       "a\xFF"
       "b\xC3"
       "c\x80"
       "d"},
      // Overlong and surrogate encodings are not decoded (they would read as 'A' and U+D800).
      {"\xC1\x81\xED\xA0\x80", "\xC1\x81\xED\xA0\x80"},
      // A truncated sequence at the end stays.
      {"\xC3\x89\xE2\x82", "\xC3\xA9\xE2\x82"},
      // Four-byte letters: Deseret 𐐀 -> 𐐨.
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(IsWhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsWhiteSpace(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space, BOM and the neighbours of the ranges are not white space.
  for (char32_t c : {U'\u0008', U'\u000E', U'\u001F', U'a', U'\u00A1', U'\u180E', U'\u1FFF', U'\u200B', U'\u2027',
                     U'\u202A', U'\u2060', U'\u3001', U'\uFEFF'}) {
    EXPECT_FALSE(IsWhiteSpace(c)) << static_cast<unsigned>(c);
  }
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  fine   of\tmoney\r\n", {"fine", "of", "money"}},
      {"no\xC2\xA0"
       "break",
       {"no", "break"}},                                           // NBSP
      {"ideographic\xE3\x80\x80space", {"ideographic", "space"}},  // U+3000
      {"a\xE2\x80\x83\xE2\x80\xA9"
       "b",
       {"a", "b"}},                                          // em space then paragraph separator
      {"zero\xE2\x80\x8Bwidth", {"zero\xE2\x80\x8Bwidth"}},  // U+200B is not white space
      // A lone 0xA0 byte is invalid UTF-8, not a no-break space; neither is 0x85 alone.
      {"x\xA0y \x85z", {"x\xA0y", "\x85z"}},
      {"\xC3\x89t\xC3\xA9 \xCE\xA3", {"\xC3\x89t\xC3\xA9", "\xCE\xA3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << c.in;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"", ""},          {" \xC2\xA0\xE3\x80\x80 ", ""}, {"\xC2\xA0 inner  space\xE3\x80\x80\n", "inner  space"},
      {"\xFF ", "\xFF"}, {"\xE3\x80\x80x", "x"},         {"x\xC2", "x\xC2"},  // a truncated NBSP is not space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TrimChars, RemovesSetCharactersOnlyAtTheEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"licence?", "licence"},
      {"...", ""},
      {"u.s.", "u.s"},
      {"art.5", "art.5"},
      {"?!fee,;:", "fee"},
      {"\"fee\"", "\"fee\""},
      {"", ""},
      {".\xC3\xA7"
       "a.",
       "\xC3\xA7"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimChars(c.in, ".,!?;:"), c.want) << c.in;
}

TEST(CharBoundaries, NeverSplitACharacter) {
  // "a" + é (2 bytes) + € (3 bytes) + 𐐀 (4 bytes) + stray continuation byte + "z"
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x90\x90\x80\x80z";
  struct Case {
    std::size_t pos;
    std::size_t floor;
    std::size_t ceil;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},  {1, 1, 1},  {2, 1, 3},    {3, 3, 3},    {4, 3, 6},    {5, 3, 6},    {6, 6, 6},
      {7, 6, 10}, {9, 6, 10}, {10, 10, 10}, {11, 11, 11}, {12, 12, 12}, {99, 12, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloorCharBoundary(s, c.pos), c.floor) << c.pos;
    EXPECT_EQ(CeilCharBoundary(s, c.pos), c.ceil) << c.pos;
  }
}

}  // namespace
}  // namespace lexgraph::text
