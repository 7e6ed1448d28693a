#pragma once
// Errors are values: a message and the error it wraps, if any.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lexgraph {

class Error {
 public:
  Error() = default;
  // kind: an identity tag for errors that callers recognise (such as "no rows"), compared
  // by address.
  explicit Error(std::string message, const void* kind = nullptr) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }

  // "prefix: cause text", keeping the cause for Is().
  friend Error Wrap(std::string_view prefix, Error cause);
  // True when err or any error it wraps carries the tag.
  friend bool Is(const Error& err, const void* kind);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const void* kind_ = nullptr;
};

Error Wrap(std::string_view prefix, Error cause);
bool Is(const Error& err, const void* kind);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

}  // namespace lexgraph
