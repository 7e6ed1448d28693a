/*
 * Builds JSON text in one string. Writer keeps a stack of open containers so that each value call
 * adds the comma it needs. The free helpers escape strings, format 32-bit floats and render
 * timestamps, and serve both the writer and direct callers. AppendEscapedString copies runs of
 * plain bytes in one append and breaks a run only where a byte needs an escape. Finish hands over
 * the text and resets all writer state, so one Writer can build several documents in turn.
 */
#include "internal/platform/json/writer.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <system_error>

#include "internal/platform/text/utf8.hpp"

namespace lexgraph::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// For bytes below 0x80: 0 = copied as is, 1 = needs an escape.
constexpr std::array<std::uint8_t, 128> kAsciiEscape = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = 1;
  return t;
}();

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// Appends the shortest round-tripping form of a finite float: digits and exponent come
// from the scientific form, the decimal point is placed here.
void appendFloat32(std::string& out, float v) {
  // NaN and both infinities have no JSON number form, so they become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  // Scientific form with no precision yields the shortest digits that read back to v, so 123.456f
  // gives "1.23456e+02".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;

  // The sign goes out first, so the loop below sees only digits and the point.
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Mantissa "d" or "d.ddd", then "e", sign and at least two exponent digits.
  char digits[16];
  std::size_t n = 0;
  // Collects the mantissa without its point: "1.23456" gives "123456", so n = 6.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negExp = *p == '-';
  ++p;
  int exp = 0;
  // Parses the exponent digits after the sign, so "07" gives 7, which becomes -7 on the next line.
  std::from_chars(p, end, exp);
  if (negExp) exp = -exp;

  const float mag = std::fabs(v);
  // Zero never takes the exponent form; other values switch to it below 1e-6 or from 1e21.
  if (mag != 0 && (mag < 1e-6f || mag >= 1e21f)) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    // The exponent is printed without padding, so 1e-7 comes out as "1e-7", not "1e-07".
    out += 'e';
    out += negExp ? '-' : '+';
    char expBuf[8];
    const auto e = std::to_chars(expBuf, expBuf + sizeof expBuf, negExp ? -exp : exp);
    out.append(expBuf, e.ptr);
    return;
  }
  // Exponent e < 0 needs -e - 1 zeros after "0.": 0.000123 is "1.23e-04", written "0." + "000" +
  // "123".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
    return;
  }
  // exp + 1 digits precede the point. "1.2345679e+08" has 8 digits against 9 places, so one zero
  // is padded. "1.23456e+02" splits into "123.456".
  const auto intDigits = static_cast<std::size_t>(exp) + 1;
  if (n <= intDigits) {
    out.append(digits, n);
    out.append(intDigits - n, '0');
  } else {
    out.append(digits, intDigits);
    out += '.';
    out.append(digits + intDigits, n - intDigits);
  }
}

// Zero-pads the magnitude to width after the sign, so -5 at width 4 gives "-0005"; longer values
// print in full.
void appendDigits(std::string& out, long value, int width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value < 0 ? -value : value);
  const auto len = r.ptr - buf;
  if (value < 0) out += '-';
  if (len < width) out.append(static_cast<std::size_t>(width - len), '0');
  out.append(buf, r.ptr);
}

void appendTimestamp(std::string& out, Time t) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto since = t.time_since_epoch();
  // Flooring keeps the fraction non-negative before the epoch. One nanosecond earlier gives secs =
  // -1 and frac = 999999999.
  const auto secs = std::chrono::floor<seconds>(since);
  const auto frac = std::chrono::duration_cast<nanoseconds>(since - secs).count();

  const auto tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);

  // tm_year counts from 1900 and tm_mon from 0.
  appendDigits(out, tm.tm_year + 1900L, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1L, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);

  if (frac != 0) {
    // All nine digits are filled, leading zeros included, then trailing zeros are cut: 120 ms is
    // "120000000", printed ".12".
    char f[9];
    auto rest = frac;
    for (int i = 8; i >= 0; --i) {
      f[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    std::size_t len = 9;
    while (f[len - 1] == '0') --len;
    out += '.';
    out.append(f, len);
  }

  // tm_gmtoff is seconds east of UTC, so any zone at offset zero at that instant prints Z.
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const long mag = offset < 0 ? -offset : offset;
  out += offset < 0 ? '-' : '+';
  // 19800 s gives hours 5 and minutes 30, "+05:30"; leftover seconds of an offset are not shown.
  appendDigits(out, mag / 3600, 2);
  out += ':';
  appendDigits(out, mag / 60 % 60, 2);
}

}  // namespace

void AppendEscapedString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kAsciiEscape[c] == 0) {
        ++i;
        continue;
      }
      flush();
      appendAsciiEscape(out, c);
      run = ++i;
      continue;
    }
    const auto decoded = text::DecodeUtf8(s, i);
    const std::size_t len = decoded.len;
    if (!decoded.valid) {
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in some script parsers.
    if (len == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush();
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The pending run restarts after all three bytes of the separator.
      run = i += 3;
      continue;
    }
    i += len;
  }
  // Copies the last run; with nothing to escape, this is the only append.
  flush();
  out += '"';
}

std::string FormatFloat32(float v) {
  std::string out;
  appendFloat32(out, v);
  return out;
}

std::string FormatTimestamp(Time t) {
  std::string out;
  appendTimestamp(out, t);
  return out;
}

void Writer::beforeValue() {
  // The value after a key follows the colon directly; the key already marked its container
  // nonEmpty.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back().nonEmpty) out_ += ',';
  open_.back().nonEmpty = true;
}

void Writer::end(char closer) {
  // The closer must match the innermost container. On a mismatch, debug builds assert; otherwise
  // nothing is written and the stack is left unchanged.
  if (open_.empty() || open_.back().closer != closer) {
    assert(false && "end of a container that is not open");
    return;
  }
  open_.pop_back();
  out_ += closer;
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  open_.push_back({'}', false});
}

void Writer::EndObject() { end('}'); }

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  open_.push_back({']', false});
}

void Writer::EndArray() { end(']'); }

void Writer::Key(std::string_view key) {
  // The key takes the comma here, and afterKey_ stops its value from adding another.
  beforeValue();
  AppendEscapedString(out_, key);
  out_ += ':';
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendEscapedString(out_, s);
}

void Writer::Int(std::int64_t v) {
  beforeValue();
  // 24 bytes hold the 20 characters of INT64_MIN.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Float32(float v) {
  beforeValue();
  appendFloat32(out_, v);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Timestamp(Time t) {
  beforeValue();
  out_ += '"';
  appendTimestamp(out_, t);
  out_ += '"';
}

std::string Writer::Finish() {
  out_ += '\n';
  // The move leaves out_ unspecified, and clear makes it empty. open_ and afterKey_ reset even if
  // containers were left open.
  std::string text = std::move(out_);
  out_.clear();
  open_.clear();
  afterKey_ = false;
  return text;
}

}  // namespace lexgraph::json
