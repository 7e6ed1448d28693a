#include "internal/platform/core/loops.hpp"

#include <algorithm>

namespace lexgraph {

Loops::Loops(unsigned n) {
  n = std::max(1u, n);
  for (unsigned i = 0; i < n; ++i) {
    // One thread runs each: the scheduler still locks, for posts from the other loops.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& c : contexts_) threads_.emplace_back([ioc = c.get()] { ioc->run(); });
}

Loops::~Loops() { Join(); }

std::vector<asio::io_context*> Loops::Contexts() const {
  std::vector<asio::io_context*> out;
  for (const auto& c : contexts_) out.push_back(c.get());
  return out;
}

void Loops::Join() {
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace lexgraph
