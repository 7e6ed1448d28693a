/*
 * Parses a body into a RapidJSON document and reads typed fields from its values. The reader's
 * events pass through Builder, which turns each number literal, given as text, into an Int64 or a
 * Double holding a 32-bit float, and which fails past kMaxDepth. The Read functions accept only
 * their field's kind and pass strings through assignValidUtf8, so stored text is valid UTF-8.
 */
#include "internal/platform/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "internal/platform/text/utf8.hpp"

namespace lexgraph::json {

namespace {

// StopWhenDone ignores whatever follows the first value; NumbersAsStrings sends every number to
// RawNumber as text; Iterative keeps parser state on a heap stack, so deep input cannot exhaust
// the call stack.
constexpr unsigned kParseFlags =
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
constexpr int kMaxDepth = 10000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Power of ten of the first significant digit of a valid, non-zero JSON number literal.
long long leadingPower(const char* p, const char* end) {
  if (*p == '-') ++p;
  const char* intStart = p;
  while (p != end && isDigit(*p)) ++p;
  // The count of digits before the point, minus one: "123.4" gives 2. With a zero integer part the
  // fraction decides instead: "0.00123" skips two zeros and gives -3.
  long long lead = (p - intStart) - 1;
  const bool zeroInt = *intStart == '0';
  if (p != end && *p == '.') {
    ++p;
    long long zeros = 0;
    while (p != end && *p == '0') {
      ++p;
      ++zeros;
    }
    if (zeroInt) lead = -(zeros + 1);
    while (p != end && isDigit(*p)) ++p;
  }
  if (p == end) return lead;
  ++p;  // 'e' or 'E'
  bool negExp = false;
  if (*p == '+' || *p == '-') negExp = *p++ == '-';
  long long exp = 0;
  for (; p != end; ++p) {
    // exp stops growing past a billion, so "1e-99999999999" cannot overflow and still yields a
    // hugely negative power.
    if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
  }
  // Example: "0.00123e5" gives -3 + 5 = 2, the same as for 123.
  return lead + (negExp ? -exp : exp);
}

// The nearest float to a number literal, infinite beyond the float range.
float parseFloat32(const char* first, const char* last) {
  float f = 0;
  if (std::from_chars(first, last, f).ec == std::errc{}) return f;
  // Out of range reports both overflow and a value that rounds to zero.
  const bool negative = *first == '-';
  // Reached only when from_chars reported the literal out of range: a positive leading power means
  // overflow, otherwise underflow. The sign is kept either way, so "-1e-50" gives -0.
  if (leadingPower(first, last) > 0) {
    const float inf = std::numeric_limits<float>::infinity();
    return negative ? -inf : inf;
  }
  return negative ? -0.0f : 0.0f;
}

// Builds the document from the reader's events; stands between them to turn number
// literals into values and to bound the nesting.
class Builder {
 public:
  explicit Builder(rapidjson::Document& doc) : doc_(doc) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(std::int64_t i) { return doc_.Int64(i); }
  bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    const char* end = s + len;
    const bool integral = std::none_of(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; });
    // An integer too big for int64, like "9223372036854775808", fails from_chars and takes the
    // float path, so ReadInt64 later rejects it; "-0" becomes the integer 0.
    if (integral) {
      std::int64_t i = 0;
      if (std::from_chars(s, end, i).ec == std::errc{}) return doc_.Int64(i);
    }
    return doc_.Double(static_cast<double>(parseFloat32(s, end)));
  }
  bool String(const char* s, rapidjson::SizeType len, bool copy) { return doc_.String(s, len, copy); }
  bool Key(const char* s, rapidjson::SizeType len, bool copy) { return doc_.Key(s, len, copy); }
  // depth_ counts open containers of both kinds; the 10001st nested opening returns false and the
  // reader stops with an error.
  bool StartObject() { return ++depth_ <= kMaxDepth && doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndObject(n);
  }
  bool StartArray() { return ++depth_ <= kMaxDepth && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndArray(n);
  }

 private:
  rapidjson::Document& doc_;
  int depth_ = 0;
};

// Copies s into out, each byte that is not part of valid UTF-8 replaced by U+FFFD.
void assignValidUtf8(std::string& out, std::string_view s) {
  std::size_t i = 0;
  // Valid text, the usual case, is confirmed in one scan and then assigned with a single copy.
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto c = text::DecodeUtf8(s, i);
    if (!c.valid) break;
    i += c.len;
  }
  if (i == s.size()) {
    out.assign(s);
    return;
  }
  std::string fixed;
  fixed.reserve(s.size() + 8);
  fixed.append(s.substr(0, i));
  // From the first bad byte on, each position where decoding fails gives one U+FFFD and the scan
  // advances a single byte, so the truncated sequence E2 82 gives two.
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      fixed += s[i++];
      continue;
    }
    const auto c = text::DecodeUtf8(s, i);
    if (!c.valid) {
      fixed += "\xEF\xBF\xBD";
      ++i;
    } else {
      fixed.append(s.data() + i, c.len);
      i += c.len;
    }
  }
  out = std::move(fixed);
}

std::string_view view(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

}  // namespace

bool ParseFirstValue(std::string_view body, rapidjson::Document& doc) {
  // A plain memory stream: no byte-order mark is skipped, and NUL bytes are data.
  rapidjson::MemoryStream in(body.data(), body.size());
  rapidjson::CrtAllocator stackAllocator;
  rapidjson::Reader reader(&stackAllocator);
  bool ok = false;
  // Populate hands the document to this generator; ok carries the parse outcome out, since
  // Populate returns the document itself.
  auto generate = [&](rapidjson::Document& d) {
    Builder builder(d);
    ok = !reader.Parse<kParseFlags>(in, builder).IsError();
    return ok;
  };
  doc.Populate(generate);
  return ok;
}

bool ReadString(const rapidjson::Value& v, std::string& out) {
  // null succeeds without touching out, so a plain field keeps its value.
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  assignValidUtf8(out, view(v));
  return true;
}

bool ReadOptString(const rapidjson::Value& v, std::optional<std::string>& out) {
  if (v.IsNull()) {
    out.reset();
    return true;
  }
  if (!v.IsString()) return false;
  assignValidUtf8(out.emplace(), view(v));
  return true;
}

bool ReadInt64(const rapidjson::Value& v, std::int64_t& out) {
  if (v.IsNull()) return true;
  // Only integer literals within range become Int64 values; see ParseFirstValue.
  if (!v.IsInt64()) return false;
  out = v.GetInt64();
  return true;
}

bool ReadOptInt64(const rapidjson::Value& v, std::optional<std::int64_t>& out) {
  if (v.IsNull()) {
    out.reset();
    return true;
  }
  if (!v.IsInt64()) return false;
  out = v.GetInt64();
  return true;
}

bool ReadOptFloat32(const rapidjson::Value& v, std::optional<float>& out) {
  if (v.IsNull()) {
    out.reset();
    return true;
  }
  if (v.IsInt64()) {
    out = static_cast<float>(v.GetInt64());  // one correctly rounded conversion
    return true;
  }
  // Infinity here comes from a literal beyond the float range (see parseFloat32) and fails the
  // field.
  if (!v.IsDouble() || std::isinf(v.GetDouble())) return false;
  out = static_cast<float>(v.GetDouble());  // exact: it already holds a float
  return true;
}

bool ReadOptBool(const rapidjson::Value& v, std::optional<bool>& out) {
  if (v.IsNull()) {
    out.reset();
    return true;
  }
  if (!v.IsBool()) return false;
  out = v.GetBool();
  return true;
}

bool ReadStringList(const rapidjson::Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.IsNull()) {
    out.reset();
    return true;
  }
  if (!v.IsArray()) return false;
  // Building a local list keeps out unchanged when an element has the wrong kind; a null element
  // leaves its default empty string.
  std::vector<std::string> list(v.Size());
  for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
    if (!ReadString(v[i], list[i])) return false;
  }
  out = std::move(list);
  return true;
}

}  // namespace lexgraph::json
