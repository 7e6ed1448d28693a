#pragma once
// Runs a coroutine to completion on a private io_context, for tests.
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

// Runs each task on its own strand, as the server runs its requests, on `threads` threads.
template <class T>
std::vector<T> RunParallel(asio::io_context& ioc, std::vector<Task<T>> tasks, int threads) {
  std::vector<std::future<T>> futures;
  for (auto& t : tasks) futures.push_back(asio::co_spawn(asio::make_strand(ioc), std::move(t), asio::use_future));
  ioc.restart();
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& th : extra) th.join();
  std::vector<T> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

}  // namespace lexgraph::testing
