/*
 * Pins the writer's exact output. Floats are checked against fixed cases and over a sweep of bit
 * patterns that must read back bit for bit. Escaping is checked for ASCII, multibyte and malformed
 * UTF-8, and the Writer for separators, unmatched ends and restarting after Finish. Timestamps are
 * checked under zones chosen through TZ. The LocalZone fixture confines each zone change to its
 * test, and the helper At builds instants from a day and a time since midnight.
 */
#include "internal/platform/json/writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/env.hpp"

namespace lexgraph::json {
namespace {

using namespace std::chrono;
using namespace std::literals;

struct FloatCase {
  float value;
  const char* text;
};

TEST(FormatFloat32, ShortestForm) {
  // volatile operands force the sum to be computed at run time from float values, so its expected
  // text is whatever that rounding gives.
  volatile float half = 0.5f, fifth = 0.2f, base = 1.08f, tenth = 0.1f;
  const float sum = half * fifth + base + tenth;  // the float arithmetic result, not the decimal 1.28
  // Several cases sit on both sides of a switch to the exponent form. The value just below 1e-6 is
  // "9.999999e-7" while 1e-6 is plain, and the value just below 1e21 is written out in full.
  // 123456790 is stored with eight significant digits and needs one padded zero.
  const FloatCase cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {100.0f, "100"},
      {-1.5f, "-1.5"},
      {0.1f, "0.1"},
      {0.8f, "0.8"},
      {0.9f, "0.9"},
      {sum, "1.2800001"},
      {123.456f, "123.456"},
      {0.000123f, "0.000123"},
      {1e-6f, "0.000001"},
      {std::nextafter(1e-6f, 0.0f), "9.999999e-7"},
      {1e-7f, "1e-7"},
      {-1e-7f, "-1e-7"},
      {16777216.0f, "16777216"},
      {123456790.0f, "123456790"},
      {475674980.0f, "475674980"},
      {1e20f, "100000000000000000000"},
      {std::nextafter(1e21f, 0.0f), "999999950000000000000"},
      {1e21f, "1e+21"},
      {1.5e21f, "1.5e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {-3.4028235e38f, "-3.4028235e+38"},
      {1.17549435e-38f, "1.1754944e-38"},
      {std::bit_cast<float>(std::uint32_t{0x007fffff}), "1.1754942e-38"},  // largest subnormal
      {3e-39f, "3e-39"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat32(c.value), c.text) << "bits " << std::bit_cast<std::uint32_t>(c.value);
  }
}

TEST(FormatFloat32, NotANumberOrInfinityIsNull) {
  EXPECT_EQ(FormatFloat32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(FormatFloat32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(FormatFloat32(-std::numeric_limits<float>::infinity()), "null");
}

// Walks bit patterns across every exponent: the text must read back to the same float,
// use the exponent form exactly outside [1e-6, 1e21), and carry no redundant zeros.
TEST(FormatFloat32, ReadsBackOverTheWholeRange) {
  int checked = 0;
  // Starts at bit pattern 1 to skip zero and stops before 0x7f800000, infinity. A stride of 9973
  // visits about 214,000 positive patterns, each tried with both signs.
  for (std::uint64_t bits = 1; bits < 0x7f800000; bits += 9973) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    for (const float x : {v, -v}) {
      const std::string text = FormatFloat32(x);
      float back = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_EQ(r.ec, std::errc{}) << text;
      ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
      // Compares bit patterns, so a sign or rounding slip cannot pass as equal.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(x)) << text;

      const float mag = std::fabs(x);
      const auto e = text.find('e');
      // The 'e' must appear exactly when the magnitude is below 1e-6 or at least 1e21.
      ASSERT_EQ(e != std::string::npos, mag < 1e-6f || mag >= 1e21f) << text;
      const std::string mantissa = text.substr(0, e);
      if (mantissa.find('.') != std::string::npos) {
        // A fractional mantissa ending in 0 would carry a redundant digit.
        ASSERT_NE(mantissa.back(), '0') << text;
      }
      if (e != std::string::npos) {
        ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
        // The exponent has an explicit sign and no leading zero.
        ASSERT_NE(text[e + 2], '0') << text;
      }
      ++checked;
    }
  }
  // About 429,000 values are formatted, so the sweep fails if the stride or bounds shrink it.
  EXPECT_GT(checked, 400000);
}

struct EscapeCase {
  std::string in;
  std::string out;  // without the surrounding quotes
};

TEST(AppendEscapedString, Escapes) {
  const EscapeCase cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\"b\\c/d", R"(a\"b\\c/d)"},
      {"\n\r\t", R"(\n\r\t)"},
      {"\x01\x1f", R"(\u0001\u001f)"},
      {"\b\f", R"(\u0008\u000c)"},
      {"a\0b"s, R"(a\u0000b)"},
      {"<b>&amp;", R"(\u003cb\u003e\u0026amp;)"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},                  // U+FFFF, U+10FFFF
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"\xe2\x80\xa7", "\xe2\x80\xa7"},  // U+2027 is an ordinary character
      {"\xff", R"(\ufffd)"},
      {"\x80x", R"(\ufffdx)"},  // stray continuation byte
      {"a\xc0\xaf"
       "b",
       R"(a\ufffd\ufffdb)"},                                // overlong '/'
      {"\xe0\x9f\xbf", R"(\ufffd\ufffd\ufffd)"},            // overlong 3-byte form
      {"\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong 4-byte form
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // beyond U+10FFFF
      {"\xf5\x80", R"(\ufffd\ufffd)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},  // cut short at the end
      {"\xe2\x82"
       "A\xc3",
       R"(\ufffd\ufffdA\ufffd)"},
      {"x\xc3\xa9\xff<", R"(xé\ufffd\u003c)"},
  };
  for (const auto& c : cases) {
    // A non-empty prefix shows that the function appends rather than replaces.
    std::string out = "prefix";
    AppendEscapedString(out, c.in);
    EXPECT_EQ(out, "prefix\"" + c.out + "\"") << "input of " << c.in.size() << " bytes";
  }
}

// Covers commas between keys, values and nested containers, empty containers, an escaped key, and
// both int64 extremes.
TEST(Writer, PlacesSeparatorsAndEndsWithLineFeed) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.BeginArray();
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Null();
  w.Bool(true);
  w.Bool(false);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.Key("k<");
  w.String("v");
  w.EndObject();
  w.String("x");
  w.EndArray();
  w.Key("c");
  w.Float32(0.5f);
  w.Key("d");
  w.Int(std::numeric_limits<std::int64_t>::max());
  w.EndObject();
  EXPECT_EQ(w.Finish(), R"({"a":1,"b":[-9223372036854775808,null,true,false,{},[],{"k\u003c":"v"},"x"],)"
                        R"("c":0.5,"d":9223372036854775807})"
                        "\n");
}

TEST(Writer, EndWithoutItsBeginIsCaught) {
  // The member-pointer parameter runs one scenario for each kind of end after the array has
  // closed.
  const auto unbalanced = [](void (Writer::*end)()) {
    Writer w;
    w.BeginArray();
    w.Int(1);
    w.EndArray();
    (w.*end)();  // closes nothing
    return w.Finish();
  };
  const auto mismatched = [] {
    Writer w;
    w.BeginArray();
    w.EndObject();  // an array is open, not an object
    w.EndArray();
    return w.Finish();
  };
  // Release builds carry on with the output intact.
  EXPECT_DEBUG_DEATH(EXPECT_EQ(unbalanced(&Writer::EndObject), "[1]\n"), "not open");
  EXPECT_DEBUG_DEATH(EXPECT_EQ(unbalanced(&Writer::EndArray), "[1]\n"), "not open");
  EXPECT_DEBUG_DEATH(EXPECT_EQ(mismatched(), "[]\n"), "not open");
}

// Finish must clear the first document, so the second carries no comma or leftover text.
TEST(Writer, StartsAfreshAfterFinish) {
  Writer w;
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  EXPECT_EQ(w.Finish(), "[1]\n");
  w.BeginArray();
  w.Int(2);
  w.EndArray();
  EXPECT_EQ(w.Finish(), "[2]\n");
}

// Sets TZ for one test and puts the previous value back.
class LocalZone : public ::testing::Test {
 protected:
  // Each call replaces the zone scope of the previous call, and the fixture's destruction ends the
  // last one.
  void Use(const char* tz) {
    zone_.reset();
    zone_.emplace(tz);
  }

 private:
  std::optional<testing::ZoneScope> zone_;
};

constexpr Time At(sys_days day, nanoseconds sinceMidnight) { return Time{day} + sinceMidnight; }

TEST_F(LocalZone, TimestampInUtc) {
  Use("UTC");
  // The fraction cases check trimming: 120 ms gives ".12" and 1 ns keeps eight leading zeros. One
  // nanosecond before the epoch checks flooring across the epoch, and 1900 checks a year far
  // before it.
  const sys_days day = 2024y / March / 7;
  const auto clock = 9h + 41min + 5s;
  struct {
    Time t;
    const char* text;
  } cases[] = {
      {At(day, clock), "2024-03-07T09:41:05Z"},
      {At(day, clock + 500ms), "2024-03-07T09:41:05.5Z"},
      {At(day, clock + 123456us), "2024-03-07T09:41:05.123456Z"},
      {At(day, clock + 120ms), "2024-03-07T09:41:05.12Z"},
      {At(day, clock + 1ns), "2024-03-07T09:41:05.000000001Z"},
      {At(day, clock + 999999999ns), "2024-03-07T09:41:05.999999999Z"},
      {Time{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {At(sys_days{1900y / January / 1}, 0s), "1900-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.t), c.text);
}

TEST_F(LocalZone, TimestampWithOffset) {
  const sys_days day = 2024y / March / 7;
  // The named zone needs the tz database; its POSIX form works everywhere.
  for (const char* zone : {"Asia/Kolkata", "XYZ-5:30"}) {
    Use(zone);
    std::tm probe{};
    const std::time_t now = 0;
    localtime_r(&now, &probe);
    // The zone is probed at the epoch for 19800 s, i.e. +05:30. If the named zone did not resolve,
    // the loop skips it, but the POSIX form must never be skipped.
    if (probe.tm_gmtoff != 19800) {
      EXPECT_STRNE(zone, "XYZ-5:30");
      continue;
    }
    EXPECT_EQ(FormatTimestamp(At(day, 9h + 41min + 5s + 250ms)), "2024-03-07T15:11:05.25+05:30") << zone;
    // 20:00 UTC plus 5:30 crosses midnight into 8 March.
    EXPECT_EQ(FormatTimestamp(At(day, 20h)), "2024-03-08T01:30:00+05:30") << zone;
  }
  Use("EST5");
  // "EST5" is five hours west, so 02:30 UTC falls on the previous evening at -05:00.
  EXPECT_EQ(FormatTimestamp(At(day, 2h + 30min)), "2024-03-06T21:30:00-05:00");
  Use("NST3:30");
  // "NST3:30" puts half-hour offsets on the negative side: 02:00 UTC becomes 22:30 at -03:30.
  EXPECT_EQ(FormatTimestamp(At(day, 2h)), "2024-03-06T22:30:00-03:30");
}

TEST_F(LocalZone, WriterQuotesTimestamp) {
  // Under UTC the expected text ends in Z; the writer adds the quotes.
  Use("UTC");
  Writer w;
  w.BeginArray();
  w.Timestamp(At(2024y / March / 7, 1s));
  w.EndArray();
  EXPECT_EQ(w.Finish(), "[\"2024-03-07T00:00:01Z\"]\n");
}

}  // namespace
}  // namespace lexgraph::json
