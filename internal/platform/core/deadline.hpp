#pragma once
// A context that ends after a limit, or when its parent does.
#include <chrono>
#include <string>

#include "internal/platform/core/asio.hpp"
#include "internal/platform/core/ctx.hpp"

namespace lexgraph {

// Lives on the caller's executor (a strand or a one-thread loop), like the Ctx it makes.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit, const Ctx& parent)
      : timer_(ex, limit) {
    timer_.async_wait([ctx = ctx_](boost::system::error_code ec) {
      if (!ec) ctx.Cancel(std::string(Ctx::kDeadlineExceeded));
    });
    parentSub_ = parent.OnCancel([ctx = ctx_, parent] { ctx.Cancel(parent.Reason()); });
  }
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  const Ctx& ctx() const { return ctx_; }

 private:
  Ctx ctx_;
  asio::steady_timer timer_;
  Ctx::Subscription parentSub_;
};

}  // namespace lexgraph
