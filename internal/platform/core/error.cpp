/*
 * Builds wrapped errors whose message joins prefix and cause with ": ", keeping each cause in a
 * shared chain that Is walks looking for the kind tag.
 */
#include "internal/platform/core/error.hpp"

namespace lexgraph {

Error Wrap(std::string_view prefix, Error cause) {
  Error e;
  e.message_.reserve(prefix.size() + 2 + cause.message_.size());
  e.message_.append(prefix).append(": ").append(cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Is(const Error& err, const void* kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace lexgraph
