#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "async/guarded.hpp"
#include "async/wait_list.hpp"

namespace tarnel::async {

/// A counting semaphore that serves waiters strictly in arrival order: nobody overtakes a waiter,
/// even one that wants more permits than are free.
///
/// Closing it fails every waiting and later acquisition. Permits already held stay valid.
///
/// While nobody waits, taking a permit that is free and giving one back take no lock.
class Semaphore {
 public:
  /// Gives its permits back when destroyed. The semaphore must outlive it.
  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& other) noexcept
        : semaphore_(std::exchange(other.semaphore_, nullptr)), count_(other.count_) {}
    Permit& operator=(Permit other) noexcept {
      std::swap(semaphore_, other.semaphore_);
      std::swap(count_, other.count_);
      return *this;
    }
    ~Permit() {
      if (semaphore_) semaphore_->give_back(count_);
    }

   private:
    friend class Semaphore;
    Permit(Semaphore& semaphore, std::size_t count) : semaphore_(&semaphore), count_(count) {}

    Semaphore* semaphore_;
    std::size_t count_;
  };

  /// Yields a permit, or nothing once the semaphore is closed. Cancelling it passes permits that
  /// were set aside for it on to the next waiter.
  class [[nodiscard]] Acquire : private Waiter {
   public:
    Acquire(Semaphore& semaphore, std::size_t count) : semaphore_(semaphore), count_(count) {}
    Acquire(Acquire&&) = default;
    ~Acquire();

    bool poll();
    std::optional<Permit> take() { return std::move(permit_); }

   private:
    friend class Semaphore;

    Semaphore& semaphore_;
    std::size_t count_;
    std::optional<Permit> permit_;
  };

  explicit Semaphore(std::size_t permits) : free_(permits * one) {}

  Acquire acquire(std::size_t count = 1) { return {*this, count}; }

  /// One permit, if it can be had without waiting.
  std::optional<Permit> try_acquire();

  void close();

 private:
  /// In `free_`: set while the semaphore is closed or has waiters. Then only the holder of the
  /// lock changes the count, and nobody takes a permit without it.
  static constexpr std::size_t blocked = 1;
  /// In `free_`: one free permit.
  static constexpr std::size_t one = 2;

  struct State {
    bool closed = false;
    WaitList waiters{};
  };

  /// Takes `count` free permits, unless the semaphore is blocked.
  bool try_take(std::size_t count);
  void give_back(std::size_t count);
  /// Sets free permits aside for the waiters in order, and unblocks the semaphore once none waits.
  void serve_waiters(State& locked);

  std::atomic<std::size_t> free_;  // The free permits, times `one`, and `blocked`.
  Guarded<State> state_;
};

/// A permit that keeps its semaphore alive.
class OwnedPermit {
 public:
  OwnedPermit(std::shared_ptr<Semaphore> semaphore, Semaphore::Permit permit)
      : semaphore_(std::move(semaphore)), permit_(std::move(permit)) {}
  OwnedPermit(OwnedPermit&&) = default;
  OwnedPermit& operator=(OwnedPermit other) noexcept {
    std::swap(semaphore_, other.semaphore_);
    std::swap(permit_, other.permit_);
    return *this;
  }

 private:
  std::shared_ptr<Semaphore> semaphore_;
  Semaphore::Permit permit_;
};

}  // namespace tarnel::async
