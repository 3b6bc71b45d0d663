// The bytes of request bodies that all connections of a server may hold.
#include "platform/http/server/request_budget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar::http {

// One claim's record, shared by its Claim and, while it waits, by the line; once handed out, its
// bytes and granted are read and written only under State's mutex.
struct RequestBudget::Waiter {
  std::size_t bytes = 0;
  bool granted = false;
  std::function<void()> wake;
};

// Held through shared_ptr by the budget and by every Claim, so a claim can still give its bytes
// back after the RequestBudget itself is gone.
struct RequestBudget::State {
  explicit State(std::size_t bytes) : size(bytes), free(bytes) {}

  // Grants the claims at the head of the line while they fit, and returns
  // their wakes, to be called once the lock is given up.
  std::vector<std::function<void()>> grant_waiting() {
    std::vector<std::function<void()>> wakes;
    // Only the head is tested, so a head that does not fit holds back smaller claims behind it:
    // with 10 bytes free and a line of 20 then 5, nothing is granted. This keeps grants in claim
    // order.
    while (!line.empty() && line.front()->bytes <= free) {
      Waiter& waiter = *line.front();
      free -= waiter.bytes;
      waiter.granted = true;
      wakes.push_back(std::move(waiter.wake));
      line.pop_front();
    }
    return wakes;
  }

  // Wakes run after the lock is released, since std::mutex is not recursive and a wake that
  // reached the budget again would otherwise deadlock.
  void give_back(std::size_t bytes) {
    std::vector<std::function<void()>> wakes;
    {
      const std::lock_guard lock(mutex);
      free += bytes;
      wakes = grant_waiting();
    }
    for (auto& wake : wakes) {
      wake();
    }
  }

  const std::size_t size;
  mutable std::mutex mutex;
  std::size_t free;
  std::deque<std::shared_ptr<Waiter>> line;
};

// Zero is raised to one byte. Claims are cut to this size, so with a one-byte budget a 5-byte
// claim holds 1 byte.
RequestBudget::RequestBudget(std::size_t bytes)
    : state_(std::make_shared<State>(std::max<std::size_t>(bytes, 1))) {}

RequestBudget::Claim RequestBudget::claim(std::size_t bytes, std::function<void()> wake) {
  auto waiter = std::make_shared<Waiter>();
  // A claim alone therefore always fits: on a 64 MiB budget, a 100 MiB claim holds 64 MiB.
  waiter->bytes = std::min(bytes, state_->size);
  const std::lock_guard lock(state_->mutex);
  // Granted at once only when nobody waits, so no claim overtakes the line; in that case |wake| is
  // dropped and never called.
  if (state_->line.empty() && waiter->bytes <= state_->free) {
    state_->free -= waiter->bytes;
    waiter->granted = true;
  } else {
    waiter->wake = std::move(wake);
    state_->line.push_back(waiter);
  }
  return Claim(state_, std::move(waiter));
}

RequestBudget::Claim RequestBudget::claim_now(std::size_t bytes) {
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = std::min(bytes, state_->size);
  const std::lock_guard lock(state_->mutex);
  // Gives an empty Claim instead of queuing; an empty Claim reports not granted and 0 bytes, and
  // its reset does nothing.
  if (!state_->line.empty() || waiter->bytes > state_->free) {
    return {};
  }
  state_->free -= waiter->bytes;
  waiter->granted = true;
  return Claim(state_, std::move(waiter));
}

asio::awaitable<RequestBudget::Claim> RequestBudget::claim_by(
    std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  // The wake holds the timer alive and posts the cancel to the timer's executor, because the wake
  // runs on whichever thread gave bytes back.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  Claim claim = this->claim(
      bytes, [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  // The wait's outcome is not checked: whether it was cancelled or reached the deadline, granted()
  // tells. An ungranted claim stays in line until it is reset or destroyed.
  if (!claim.granted()) {
    // Ends when the grant's wake cancels it or at the deadline.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return claim;
}

std::size_t RequestBudget::available() const {
  const std::lock_guard lock(state_->mutex);
  return state_->free;
}

RequestBudget::Claim& RequestBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Whatever this claim held is given back or withdrawn first; |other| is left empty, so its
    // destructor does nothing.
    reset();
    state_ = std::move(other.state_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

RequestBudget::Claim::~Claim() {
  reset();
}

bool RequestBudget::Claim::granted() const {
  if (!waiter_) {
    return false;
  }
  const std::lock_guard lock(state_->mutex);
  return waiter_->granted;
}

std::size_t RequestBudget::Claim::bytes() const {
  if (!waiter_) {
    return 0;
  }
  const std::lock_guard lock(state_->mutex);
  return waiter_->bytes;
}

void RequestBudget::Claim::shrink_to(std::size_t bytes) {
  if (!waiter_) {
    return;
  }
  std::size_t freed = 0;
  {
    const std::lock_guard lock(state_->mutex);
    // A waiting claim cannot shrink. Example: 100 bytes granted, shrink_to(30) gives 70 back,
    // which may let the head of the line through.
    if (!waiter_->granted || bytes >= waiter_->bytes) {
      return;
    }
    freed = waiter_->bytes - bytes;
    waiter_->bytes = bytes;
  }
  state_->give_back(freed);
}

void RequestBudget::Claim::reset() {
  if (!waiter_) {
    return;
  }
  // Emptied before anything else, so a later reset or the destructor finds no waiter and returns.
  const auto waiter = std::exchange(waiter_, nullptr);
  const auto state = std::exchange(state_, nullptr);
  std::size_t freed = 0;
  {
    const std::lock_guard lock(state->mutex);
    if (waiter->granted) {
      freed = waiter->bytes;
    } else {
      // Its wake leaves the line with it and is never called; freed stays 0.
      std::erase(state->line, waiter);
    }
  }
  // Leaving the line may let the claims behind it through, too.
  state->give_back(freed);
}

}  // namespace quellmar::http
