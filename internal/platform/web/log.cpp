#include "internal/platform/web/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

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

// Digits of v below 10^prec as a fraction, trailing zeros dropped; returns v / 10^prec.
std::uint64_t fracInto(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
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
  std::string out;
  out.reserve(prefix.size() + line.size() + 1);
  out.append(prefix);
  out.append(line);
  out.push_back('\n');
  writeAll(STDOUT_FILENO, out);
}

std::string RequestLogHead(std::string_view id, std::string_view method, bool tls, std::string_view host,
                           std::string_view target, std::string_view proto, std::string_view remote) {
  return fmt::format("[{}] \"{} {}://{}{} {}\" from {} - ", id, method, tls ? "https" : "http", host, target, proto,
                     remote);
}

std::string RequestLogTail(int status, std::size_t bytes, std::chrono::nanoseconds elapsed) {
  return fmt::format("{:03d} {}B in {}", status, bytes, FormatDuration(elapsed));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    std::string unit;
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = fracInto(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    u = fracInto(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace lexgraph::web
