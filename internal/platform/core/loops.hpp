#pragma once
// Event loops, one per core: each an io_context run by a thread of its own. Whatever runs on
// one loop is serialised by that alone, so what lives on a loop needs no strand (a strand in
// an any_io_executor is a shared, heap-held object that each operation copies and
// re-allocates).
#include <memory>
#include <thread>
#include <vector>

#include "internal/platform/core/asio.hpp"

namespace lexgraph {

class Loops {
 public:
  // Starts `n` loops (at least one), each kept running until Join.
  explicit Loops(unsigned n);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::vector<asio::io_context*> Contexts() const;
  asio::io_context& First() { return *contexts_.front(); }

  // Stops the loops and waits for their threads.
  void Join();

 private:
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Work> work_;
  std::vector<std::thread> threads_;
};

}  // namespace lexgraph
