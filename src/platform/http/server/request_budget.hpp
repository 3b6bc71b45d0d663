// The bytes of request bodies that all connections of a server may read and
// hold at once. A body claims its bytes before they are read and gives them
// back when its request is done; claims are granted in the order they were
// made, so a large body is not passed over forever by small ones, and a claim
// larger than the whole budget is cut to the whole, so that any body gets
// through once it is alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace quellmar::http {

namespace asio = boost::asio;

class RequestBudget {
 public:
  struct State;
  struct Waiter;

  // A claim on the budget: granted, or waiting in line. Withdrawn from the
  // line, or its bytes given back, when it is destroyed. Movable; used by one
  // thread at a time.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    [[nodiscard]] bool granted() const;
    // The bytes claimed (granted or not), after any cut to the whole budget.
    [[nodiscard]] std::size_t bytes() const;
    // Keeps |bytes| of a granted claim and gives the rest back (none when
    // |bytes| is more than it holds).
    void shrink_to(std::size_t bytes);
    // Gives everything back, or leaves the line.
    void reset();

   private:
    friend class RequestBudget;
    Claim(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter)
        : state_(std::move(state)), waiter_(std::move(waiter)) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<Waiter> waiter_;
  };

  explicit RequestBudget(std::size_t bytes);

  // Claims |bytes|. When they are not granted at once, |wake| is called once
  // they are, on the thread that gave them back; it should only post work.
  [[nodiscard]] Claim claim(std::size_t bytes, std::function<void()> wake);

  // Claims |bytes| when they are free and nobody waits in line before them;
  // otherwise claims nothing, and the claim is neither granted nor in line.
  [[nodiscard]] Claim claim_now(std::size_t bytes);

  // Claims |bytes| and waits on the caller's executor until they are granted
  // or |deadline| passes; the claim comes back granted or not.
  [[nodiscard]] asio::awaitable<Claim> claim_by(std::size_t bytes,
                                                std::chrono::steady_clock::time_point deadline);

  // The bytes not granted to anyone.
  [[nodiscard]] std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quellmar::http
