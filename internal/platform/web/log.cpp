#include "internal/platform/web/log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <iterator>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "internal/platform/text/utf8.hpp"

namespace lexgraph::web {
namespace {

// One write per line so lines from parallel requests never interleave.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The digits of v, a fraction of 10^prec, after a point, trailing zeros dropped; nothing for 0.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  if (v == 0) return;
  char digits[9];
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = prec;
  while (digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(n));
}

void appendNumber(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), v); }

// Nothing to escape: the common case costs one scan and no copy.
bool plainText(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// The formats are compiled, and the line is built in one string: parsing the formats at
// run time was a tenth of a request's work.
std::string formatHead(std::string_view id, std::string_view method, bool tls, std::string_view host,
                       std::string_view target, std::string_view proto, std::string_view remote) {
  std::string line;
  line.reserve(128 + id.size() + host.size() + target.size() + remote.size());
  fmt::format_to(std::back_inserter(line), FMT_COMPILE("[{}] \"{} {}://{}{} {}\" from {} - "), id, method,
                 tls ? "https" : "http", host, target, proto, remote);
  return line;
}

void appendEscaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
        appendHex(out, "\\x", c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const auto [cp, len, valid] = text::DecodeUtf8(s, i);
    if (!valid) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    // C1 controls (NEL among them) and the Unicode line and paragraph separators break
    // lines for some readers.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
      appendHex(out, "\\u", cp, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void ProcessLog(std::string_view message) {
  std::string line = LogPrefix();
  line.append(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void RequestLog(std::string_view line) {
  // Local time costs a lock in the C library; a busy server needs it once a second.
  thread_local std::time_t second = -1;
  thread_local std::string prefix;
  auto now = std::chrono::system_clock::now();
  if (std::time_t s = std::chrono::system_clock::to_time_t(now); s != second) {
    prefix = LogPrefix(now);
    second = s;
  }
  // One writev is one write: the line still never interleaves with another.
  char newline = '\n';
  std::array<iovec, 3> parts{iovec{prefix.data(), prefix.size()}, iovec{const_cast<char*>(line.data()), line.size()},
                             iovec{&newline, 1}};
  ssize_t n = ::writev(STDOUT_FILENO, parts.data(), static_cast<int>(parts.size()));
  std::size_t total = prefix.size() + line.size() + 1;
  if (n < 0 || static_cast<std::size_t>(n) == total) return;
  // Cut short (a full pipe, a signal): the rest goes out as it can.
  std::string whole = prefix;
  whole.append(line).push_back('\n');
  writeAll(STDOUT_FILENO, std::string_view(whole).substr(static_cast<std::size_t>(n)));
}

std::string EscapeLogText(std::string_view s) {
  if (plainText(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  appendEscaped(out, s);
  return out;
}

std::string RequestLogHead(std::string_view id, std::string_view method, bool tls, std::string_view host,
                           std::string_view target, std::string_view proto, std::string_view remote) {
  // The client chooses the identifier, host and target: escaped, they can neither end the
  // line nor forge one.
  if (plainText(id) && plainText(host) && plainText(target))
    return formatHead(id, method, tls, host, target, proto, remote);
  return formatHead(EscapeLogText(id), method, tls, EscapeLogText(host), EscapeLogText(target), proto, remote);
}

void RequestLogTail(std::string& line, int status, std::size_t bytes, std::chrono::nanoseconds elapsed) {
  fmt::format_to(std::back_inserter(line), FMT_COMPILE("{:03d} {}B in {}"), status, bytes, FormatDuration(elapsed));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (neg) out.push_back('-');
  if (u < 1'000ULL) {
    appendNumber(out, u);
    out.append("ns");
  } else if (u < 1'000'000ULL) {
    appendNumber(out, u / 1'000);
    appendFraction(out, u % 1'000, 3);
    out.append("µs");
  } else if (u < 1'000'000'000ULL) {
    appendNumber(out, u / 1'000'000);
    appendFraction(out, u % 1'000'000, 6);
    out.append("ms");
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL, hours = secs / 3600, minutes = secs / 60 % 60;
    if (hours > 0) {
      appendNumber(out, hours);
      out.push_back('h');
    }
    if (hours > 0 || minutes > 0) {
      appendNumber(out, minutes);
      out.push_back('m');
    }
    appendNumber(out, secs % 60);
    appendFraction(out, u % 1'000'000'000ULL, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace lexgraph::web
