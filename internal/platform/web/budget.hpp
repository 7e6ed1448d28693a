#pragma once
// The bytes that large response bodies may hold at once across the server. A client that
// reads slowly (or never) keeps its answer in memory until the write deadline; without a
// bound, a few dozen of them on a large answer take the process's memory.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/parked.hpp"
#include "internal/platform/core/task.hpp"

namespace lexgraph::web {

class ResponseBudget : public std::enable_shared_from_this<ResponseBudget> {
 public:
  // Bodies below this never wait: the health check, errors and most answers.
  static constexpr std::size_t kSmall = 64 * 1024;

  explicit ResponseBudget(std::size_t capacity) : capacity_(capacity) {}

  // A share of the budget, given back when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    std::size_t Bytes() const { return bytes_; }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class ResponseBudget;
    Ticket(std::shared_ptr<ResponseBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<ResponseBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // A share at once, or an empty ticket when it would have to wait (someone waits already,
  // or the rest of the budget is too small).
  Ticket TryAcquire(std::size_t bytes);
  // Waits its turn for a share, on a strand (a connection's loop), until ctx is cancelled
  // or `until` passes: an empty ticket then. A share larger than the whole budget is given
  // when nothing else is held.
  Task<Ticket> Acquire(std::size_t bytes, Ctx ctx,
                       std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  std::size_t Capacity() const { return capacity_; }
  std::size_t InUse() const;

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex, std::size_t b) : parked(std::make_shared<Parked>(ex)), bytes(b) {}
    std::shared_ptr<Parked> parked;
    std::size_t bytes;
    bool granted = false;
  };
  bool fits(std::size_t bytes) const { return used_ == 0 || used_ + bytes <= capacity_; }
  void release(std::size_t bytes);
  // Under mu_: grants the waiters at the head that fit now, noting whom to wake.
  void grantWaiting(std::vector<std::shared_ptr<Parked>>& wake);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // first come, first served
};

}  // namespace lexgraph::web
