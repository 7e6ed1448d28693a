#pragma once
// Runs a coroutine to completion on a private io_context, for tests.
#include <optional>
#include <utility>

#include "internal/platform/core/asio.hpp"

namespace lexgraph::testing {

template <class T>
T RunSync(asio::io_context& ioc, Task<T> task) {
  auto fut = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.restart();
  ioc.run();
  return fut.get();
}

inline void RunSync(asio::io_context& ioc, Task<void> task) {
  auto fut = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.restart();
  ioc.run();
  fut.get();
}

}  // namespace lexgraph::testing
