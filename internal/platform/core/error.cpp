#include "internal/platform/core/error.hpp"

namespace lexgraph {

Error Wrap(std::string_view prefix, Error cause) {
  Error e;
  e.msg.reserve(prefix.size() + 2 + cause.msg.size());
  e.msg.append(prefix).append(": ").append(cause.msg);
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Is(const Error& err, const void* kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (e->kind == kind) return true;
  }
  return false;
}

}  // namespace lexgraph
