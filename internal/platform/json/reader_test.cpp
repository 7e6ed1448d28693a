/*
 * Pins the JSON reading rules case by case: which bodies ParseFirstValue accepts, its nesting
 * bound, how each Read function treats its own kind, other kinds and null, the float rounding
 * edges, UTF-8 repair and key matching. ElementTest wraps a literal in an array and hands back the
 * single element, so a value of any kind reaches the readers.
 */
#include "internal/platform/json/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace lexgraph::json {
namespace {

using namespace std::literals;

// Trailing text, a second value or a stray ']' after the first complete value all pass; "{}\0junk"
// uses a std::string literal so that the NUL byte stays in the body. Blank bodies, a byte-order
// mark, single quotes, trailing commas, comments, NaN, leading zeros, raw control characters and a
// lone surrogate escape all fail.
TEST(ParseFirstValue, ReadsOnlyTheFirstValue) {
  struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {R"({"a":1} trailing garbage)", true},
      {R"({"a":1}{"b":2})", true},
      {"[1,2]]", true},
      {"  \n\t{}  ", true},
      {"{}\0junk"s, true},
      {"null", true},
      {"5", true},
      {R"("text")", true},
      {R"({"a":1)", false},
      {"", false},
      {" \r\n\t ", false},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not JSON
      {"{'a':1}", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"/*x*/{}", false},
      {"[NaN]", false},
      {"[01]", false},
      {"tru", false},
      {"\"a\nb\"", false},  // raw control character inside a string
      {"[\"\\ud800\"]", false},
  };
  for (const auto& c : cases) {
    rapidjson::Document doc;
    EXPECT_EQ(ParseFirstValue(c.body, doc), c.ok) << c.body;
  }

  // The same document is reused: a second successful parse replaces the object with null.
  rapidjson::Document doc;
  ASSERT_TRUE(ParseFirstValue(R"({"a":1} trailing)", doc));
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(doc.MemberCount(), 1u);
  ASSERT_TRUE(ParseFirstValue("null", doc));
  EXPECT_TRUE(doc.IsNull());
}

TEST(ParseFirstValue, BoundsNesting) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  rapidjson::Document doc;
  // Ten thousand levels is the deepest nesting Builder accepts; one more fails.
  EXPECT_TRUE(ParseFirstValue(nested(10000), doc));
  EXPECT_FALSE(ParseFirstValue(nested(10001), doc));
  // Far deeper than any call stack would survive.
  EXPECT_FALSE(ParseFirstValue(std::string(1'000'000, '['), doc));
  EXPECT_FALSE(ParseFirstValue(std::string(500'000, '{'), doc));
}

// Parses "[literal]" and hands back its element.
class ElementTest : public ::testing::Test {
 protected:
  // Returns nullptr when the literal does not parse as exactly one array element, so a malformed
  // literal fails its case through the ASSERT instead of being read.
  const rapidjson::Value* Element(const std::string& literal) {
    if (!ParseFirstValue("[" + literal + "]", doc_) || !doc_.IsArray() || doc_.Size() != 1) {
      return nullptr;
    }
    return &doc_[0];
  }

 private:
  rapidjson::Document doc_;
};

// The int64 bounds are inclusive and one past either fails; literals with a fraction or exponent
// fail even when the value is whole, like "5.0" and "1e3".
TEST_F(ElementTest, Int64AcceptsOnlyIntegerLiterals) {
  struct {
    const char* literal;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"5", true, 5},
      {"-17", true, -17},
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"5.0", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"0.5", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
      {"{}", false, 0},
      {"[]", false, 0},
  };
  for (const auto& c : cases) {
    const rapidjson::Value* v = Element(c.literal);
    ASSERT_NE(v, nullptr) << c.literal;
    // Starting from 42 shows that a write took place even for the cases whose value is 0.
    std::int64_t plain = 42;
    std::optional<std::int64_t> opt;
    EXPECT_EQ(ReadInt64(*v, plain), c.ok) << c.literal;
    EXPECT_EQ(ReadOptInt64(*v, opt), c.ok) << c.literal;
    if (c.ok) {
      EXPECT_EQ(plain, c.value) << c.literal;
      EXPECT_EQ(opt, c.value) << c.literal;
    }
  }
}

// Each optional starts set, so its reset is visible; the plain fields keep 42 and "kept".
TEST_F(ElementTest, NullLeavesPlainFieldsAndClearsOptionalOnes) {
  const rapidjson::Value* v = Element("null");
  ASSERT_NE(v, nullptr);

  std::int64_t i = 42;
  std::string s = "kept";
  std::optional<std::int64_t> oi = 7;
  std::optional<std::string> os = "x";
  std::optional<float> of = 1.5f;
  std::optional<bool> ob = true;
  std::optional<std::vector<std::string>> ol = std::vector<std::string>{"a"};
  EXPECT_TRUE(ReadInt64(*v, i));
  EXPECT_TRUE(ReadString(*v, s));
  EXPECT_TRUE(ReadOptInt64(*v, oi));
  EXPECT_TRUE(ReadOptString(*v, os));
  EXPECT_TRUE(ReadOptFloat32(*v, of));
  EXPECT_TRUE(ReadOptBool(*v, ob));
  EXPECT_TRUE(ReadStringList(*v, ol));
  EXPECT_EQ(i, 42);
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(oi, std::nullopt);
  EXPECT_EQ(os, std::nullopt);
  EXPECT_EQ(of, std::nullopt);
  EXPECT_EQ(ob, std::nullopt);
  EXPECT_EQ(ol, std::nullopt);
}

// 16777217 lies between two floats, and the integer path rounds it to even, giving 16777216. Half
// of denorm_min is about 7.006e-46, so 8e-46 rounds up to it and 7e-46 rounds down to zero.
// 3.40282356e38 rounds to the largest float, while 3.4028236e38 and 1e39 overflow and fail. The
// 30-digit integer lies beyond int64 and takes the float path.
TEST_F(ElementTest, Float32RoundsOnceAndRejectsOverflow) {
  const float maxF = std::numeric_limits<float>::max();
  const float minSub = std::numeric_limits<float>::denorm_min();
  struct {
    const char* literal;
    bool ok;
    float value;
  } cases[] = {
      {"0.5", true, 0.5f},
      {"1e-3", true, 0.001f},
      {"0.1", true, 0.1f},
      {"1", true, 1.0f},
      {"-2", true, -2.0f},
      {"16777217", true, 16777216.0f},
      {"123456789012345678901234567890", true, 1.2345679e29f},
      {"3.4e38", true, 3.4e38f},
      {"3.4028235e38", true, maxF},
      {"3.40282356e38", true, maxF},  // just under half a step above the largest float
      {"-3.40282356e38", true, -maxF},
      // Just above the midpoint between 1 and the next float: rounding through double
      // would land on the midpoint and then tie to 1.
      {"1.0000000596046447755", true, std::nextafter(1.0f, 2.0f)},
      {"1e-45", true, minSub},
      {"8e-46", true, minSub},
      {"7e-46", true, 0.0f},
      {"1e-50", true, 0.0f},
      {"1e-99999999999", true, 0.0f},
      {"3.4028236e38", false, 0},
      {"3.5e38", false, 0},
      {"-3.5e38", false, 0},
      {"1e39", false, 0},
      {"1000000000000000000000000000000000000000", false, 0},
      {"\"0.5\"", false, 0},
      {"true", false, 0},
      {"[0.5]", false, 0},
      {"{}", false, 0},
  };
  for (const auto& c : cases) {
    const rapidjson::Value* v = Element(c.literal);
    ASSERT_NE(v, nullptr) << c.literal;
    std::optional<float> out;
    EXPECT_EQ(ReadOptFloat32(*v, out), c.ok) << c.literal;
    if (c.ok) {
      ASSERT_TRUE(out.has_value()) << c.literal;
      // Bits are compared so that both the sign of zero and the exact rounding count, which ==
      // would blur for zeros.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*out), std::bit_cast<std::uint32_t>(c.value))
          << c.literal << " read as " << *out;
    }
  }

  std::optional<float> out;
  ASSERT_NE(Element("-1e-50"), nullptr);
  // Element is called again here and reparses; the first call only checks that the literal parses.
  ASSERT_TRUE(ReadOptFloat32(*Element("-1e-50"), out));
  // Underflow keeps the sign: the result is negative zero, which == 0.0f alone would not tell
  // apart.
  EXPECT_TRUE(*out == 0.0f && std::signbit(*out));
}

// Unlike 1e39, which parses and only fails the float read, a literal beyond the double range fails
// the whole body.
TEST(ParseFirstValue, NumberBeyondDoubleRangeFailsTheBody) {
  rapidjson::Document doc;
  EXPECT_FALSE(ParseFirstValue("[1e400]", doc));
}

TEST_F(ElementTest, StringsOnlyWithInvalidBytesReplaced) {
  struct {
    std::string literal;
    bool ok;
    std::string value;
  } cases[] = {
      {R"("abc")", true, "abc"},
      {R"("")", true, ""},
      {R"("a\"b\\c\/d")", true, "a\"b\\c/d"},
      {R"("\u00e9\u20ac\ud83d\ude00")", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"("a\u0000b")", true, "a\0b"s},
      {"\"\xc3\xa9\"", true, "\xc3\xa9"},
      {"\"a\xff"
       "b\"",
       true,
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\"", true, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", true, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80x\"", true, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
      {"5", false, ""},
      {"true", false, ""},
      {"{}", false, ""},
      {"[\"a\"]", false, ""},
  };
  for (const auto& c : cases) {
    const rapidjson::Value* v = Element(c.literal);
    ASSERT_NE(v, nullptr) << c.literal;
    std::string plain = "untouched";
    std::optional<std::string> opt;
    EXPECT_EQ(ReadString(*v, plain), c.ok) << c.literal;
    EXPECT_EQ(ReadOptString(*v, opt), c.ok) << c.literal;
    if (c.ok) {
      EXPECT_EQ(plain, c.value) << c.literal;
      EXPECT_EQ(opt, c.value) << c.literal;
    }
  }
}

// A null element reads as "", but any other non-string element, nested arrays included, fails the
// whole list.
TEST_F(ElementTest, StringList) {
  using List = std::vector<std::string>;
  struct {
    const char* literal;
    bool ok;
    List value;
  } cases[] = {
      {R"(["a","b"])", true, {"a", "b"}},
      {"[]", true, {}},
      {R"(["a",null,"c"])", true, {"a", "", "c"}},
      {"[\"\xff\"]", true, {"\xef\xbf\xbd"}},
      {R"("a")", false, {}},
      {"{}", false, {}},
      {R"(["a",1])", false, {}},
      {R"([["a"]])", false, {}},
      {"[true]", false, {}},
  };
  for (const auto& c : cases) {
    const rapidjson::Value* v = Element(c.literal);
    ASSERT_NE(v, nullptr) << c.literal;
    std::optional<List> out;
    EXPECT_EQ(ReadStringList(*v, out), c.ok) << c.literal;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.literal;
    }
  }
}

// No coercion: the string "yes" and the number 1 are not booleans.
TEST_F(ElementTest, Bool) {
  struct {
    const char* literal;
    bool ok;
    std::optional<bool> value;
  } cases[] = {
      {"true", true, true},   {"false", true, false}, {"null", true, std::nullopt},
      {"\"yes\"", false, {}}, {"1", false, {}},       {"[]", false, {}},
  };
  for (const auto& c : cases) {
    const rapidjson::Value* v = Element(c.literal);
    ASSERT_NE(v, nullptr) << c.literal;
    std::optional<bool> out;
    EXPECT_EQ(ReadOptBool(*v, out), c.ok) << c.literal;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.literal;
    }
  }
}

// Only ASCII letters fold: '@' and '`', like '[' and '{', differ only by the case bit yet are not
// letters, and the UTF-8 forms of É and é stay distinct.
TEST(KeyEquals, AsciiCaseInsensitive) {
  struct {
    const char* key;
    const char* field;
    bool equal;
  } cases[] = {
      {"document", "document", true},
      {"Document", "document", true},
      {"TITLE", "title", true},
      {"Order_Index", "order_index", true},
      {"titl", "title", false},
      {"titles", "title", false},
      {"", "", true},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyEquals(c.key, c.field), c.equal) << c.key << " / " << c.field;
  }
}

TEST(ParseFirstValue, KeepsDuplicateKeysInOrder) {
  // Field decoders walk the members in order, so a later key wins.
  rapidjson::Document doc;
  // Both members are kept, and "YEAR" matches "year", so the loop reads 1 and then 2.
  ASSERT_TRUE(ParseFirstValue(R"({"year":1,"YEAR":2})", doc));
  std::optional<std::int64_t> year;
  for (const auto& m : doc.GetObject()) {
    if (KeyEquals({m.name.GetString(), m.name.GetStringLength()}, "year")) {
      ASSERT_TRUE(ReadOptInt64(m.value, year));
    }
  }
  EXPECT_EQ(year, 2);
}

}  // namespace
}  // namespace lexgraph::json
