#include "internal/platform/web/budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace lexgraph::web {

ResponseBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

ResponseBudget::Ticket& ResponseBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Ticket old(std::move(*this));
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ResponseBudget::Ticket::~Ticket() {
  if (budget_) budget_->release(bytes_);
}

std::size_t ResponseBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

ResponseBudget::Ticket ResponseBudget::TryAcquire(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || !fits(bytes)) return {};
  used_ += bytes;
  return Ticket(shared_from_this(), bytes);
}

Task<ResponseBudget::Ticket> ResponseBudget::Acquire(std::size_t bytes, Ctx ctx,
                                                     std::chrono::steady_clock::time_point until) {
  if (auto t = TryAcquire(bytes)) co_return t;
  auto me = std::make_shared<Waiter>(co_await asio::this_coro::executor, bytes);
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(me);
  }
  for (;;) {
    {
      auto sub = ctx.OnCancel([parked = me->parked] { parked->WakeHere(); });
      if (!ctx.Done()) co_await me->parked->Wait(until);
    }
    std::vector<std::shared_ptr<Parked>> wake;
    {
      std::lock_guard lock(mu_);
      if (me->granted) co_return Ticket(shared_from_this(), bytes);
      if (!ctx.Done() && std::chrono::steady_clock::now() < until) continue;
      std::erase(waiters_, me);
      // A head that gives up may have been all that held back the ones behind it.
      grantWaiting(wake);
    }
    for (auto& p : wake) Parked::Wake(p);
    co_return Ticket();
  }
}

void ResponseBudget::grantWaiting(std::vector<std::shared_ptr<Parked>>& wake) {
  // Grants go in arrival order: a large share at the head is not overtaken by small ones.
  while (!waiters_.empty() && fits(waiters_.front()->bytes)) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    used_ += w->bytes;
    wake.push_back(w->parked);
  }
}

void ResponseBudget::release(std::size_t bytes) {
  std::vector<std::shared_ptr<Parked>> wake;
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    grantWaiting(wake);
  }
  for (auto& p : wake) Parked::Wake(p);
  // The large body just freed goes back to the system, not only to the allocator, so that a
  // burst of them does not stay resident.
  if (bytes >= kSmall) malloc_trim(0);
}

}  // namespace lexgraph::web
