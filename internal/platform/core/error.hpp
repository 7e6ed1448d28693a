#pragma once
// Errors are values: a message and the error it wraps, if any.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lexgraph {

struct Error {
  std::string msg;
  std::shared_ptr<const Error> cause;
  // Identity tag for errors that callers recognise (such as "no rows"); compared by address.
  const void* kind = nullptr;

  Error() = default;
  explicit Error(std::string m, const void* k = nullptr) : msg(std::move(m)), kind(k) {}

  const std::string& message() const { return msg; }
};

// "prefix: cause text", keeping the cause for Is().
Error Wrap(std::string_view prefix, Error cause);

// True when err or any error it wraps carries the tag.
bool Is(const Error& err, const void* kind);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

}  // namespace lexgraph
