#pragma once
// Request context: carries the cancellation of one request.
//
// A Ctx and everything subscribed to it live on one strand (the request's connection),
// so no locking is needed; cancel from elsewhere by posting to that strand.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/platform/core/error.hpp"

namespace lexgraph {

class Ctx {
 public:
  // A context that is never cancelled unless Cancel() is called.
  Ctx() : state_(std::make_shared<State>()) {}

  bool Done() const { return state_->done; }
  // "context canceled" or "context deadline exceeded" once done.
  const std::string& Reason() const { return state_->reason; }
  Error Err() const { return Error(state_->reason.empty() ? std::string(kCanceled) : state_->reason); }

  // Marks the context done and runs the current subscriber, once.
  void Cancel(std::string reason = std::string(kCanceled)) const {
    if (state_->done) return;
    state_->done = true;
    state_->reason = std::move(reason);
    if (auto fn = std::move(state_->onCancel)) {
      state_->onCancel = nullptr;
      fn();
    }
  }

  // One subscriber at a time: the operation in flight. The returned guard unsubscribes.
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<void> s) : s_(std::move(s)) {}

   private:
    std::shared_ptr<void> s_;
  };
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const {
    state_->onCancel = std::move(fn);
    std::uint64_t gen = ++state_->generation;
    std::weak_ptr<State> weak = state_;
    return Subscription(std::shared_ptr<void>(nullptr, [weak, gen](void*) {
      // Only clear our own subscription, not one made after it.
      if (auto s = weak.lock(); s && s->generation == gen) s->onCancel = nullptr;
    }));
  }

  static constexpr std::string_view kCanceled = "context canceled";
  static constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

 private:
  struct State {
    bool done = false;
    std::string reason;
    std::function<void()> onCancel;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace lexgraph
