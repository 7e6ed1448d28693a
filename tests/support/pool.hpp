#pragma once
// A database pool for tests, closed when its last holder lets go (a pool must be closed
// before it is destroyed).
#include <memory>
#include <stdexcept>
#include <string>

#include "internal/db/pool.hpp"
#include "tests/support/run.hpp"

namespace lexgraph::testing {

// Connects on ioc; the ioc must outlive the pool and be idle when the pool goes.
inline std::shared_ptr<db::Pool> OpenPool(asio::io_context& ioc, const std::string& url, db::PoolOptions opts = {}) {
  auto connected = RunSync(ioc, db::Connect(Ctx{}, url, opts));
  if (!connected) throw std::runtime_error("connect: " + connected.error().message());
  std::shared_ptr<db::Pool> pool = std::move(*connected);
  return {pool.get(), [pool, &ioc](db::Pool*) { RunSync(ioc, pool->Close()); }};
}

}  // namespace lexgraph::testing
