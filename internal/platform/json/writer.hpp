#pragma once
// JSON writer with the service's exact output format: keys in the order written,
// < > & escaped as \u003c \u003e \u0026, invalid UTF-8 as \ufffd, shortest 32-bit floats,
// RFC 3339 timestamps in the local zone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/time.hpp"

namespace lexgraph::json {

class Writer {
 public:
  void BeginObject();
  // An end that closes no open container of its kind is a caller's mistake: debug builds
  // stop on it, others write nothing for it.
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Float32(float v);
  void Bool(bool v);
  void Null();
  // RFC 3339 in the process's local zone, up to 9 fractional digits, trailing zeros dropped.
  void Timestamp(Time t);

  // Room for n bytes of output: a large text then grows into one buffer of about its size,
  // not into one up to twice as large.
  void Reserve(std::size_t n) { out_.reserve(n); }
  // The text so far, followed by one line feed.
  std::string Finish();

 private:
  void beforeValue();
  void end(char closer);
  std::string out_;
  // One entry per open container: the character that closes it, and whether it holds an
  // element yet.
  struct Open {
    char closer;
    bool nonEmpty;
  };
  std::vector<Open> open_;
  bool afterKey_ = false;
};

// Formatting helpers, exposed for tests and for the writer's callers.
void AppendEscapedString(std::string& out, std::string_view s);
std::string FormatFloat32(float v);
std::string FormatTimestamp(Time t);

}  // namespace lexgraph::json
