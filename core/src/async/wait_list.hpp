#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "async/poll.hpp"

namespace tarnel::async {

/// One operation's place in a `WaitList`. It lives inside the operation, so waiting allocates
/// nothing.
///
/// A waiter that is not idle must go through `WaitList::remove`, under the list's lock, before it
/// is destroyed. That lock is what keeps its task alive while another thread wakes it.
class Waiter {
 public:
  Waiter() = default;
  Waiter([[maybe_unused]] Waiter&& other) noexcept { assert(other.is_idle()); }
  ~Waiter() { assert(is_idle()); }

  // The owner may call these two without the lock. Relaxed is enough: only the owner leaves the
  // idle state or returns to it, and the wake that ends the queued state orders the next poll.
  bool is_idle() const { return state_.load(std::memory_order_relaxed) == State::Idle; }
  bool is_queued() const { return state_.load(std::memory_order_relaxed) == State::Queued; }

 private:
  friend class WaitList;

  enum class State : std::uint8_t { Idle, Queued, Chosen, Released };

  std::atomic<State> state_ = State::Idle;
  Waiter* previous_ = nullptr;
  Waiter* next_ = nullptr;
  Waker waker_;
};

/// Waiters in arrival order. The primitive that owns the list guards it with its own lock.
///
/// A wake that is put off until the waking task's turn ends holds back no other: while the waiter
/// it chose has not run, every later wake that finds the list empty wakes that waiter again, in
/// its own manner, so that it runs when the first of its wakers lets it.
class WaitList {
 public:
  bool empty() const { return first_ == nullptr; }
  Waiter* front() const { return first_; }

  /// Queues an idle waiter on behalf of the running task.
  void push(Waiter& waiter) {
    waiter.waker_ = Waker::current();
    waiter.previous_ = last_;
    waiter.next_ = nullptr;
    (last_ ? last_->next_ : first_) = &waiter;
    last_ = &waiter;
    waiter.state_.store(Waiter::State::Queued, std::memory_order_relaxed);
  }

  /// Makes the waiter idle. True if `wake_one` had chosen it: the caller then uses what it was
  /// woken for, or passes it on.
  bool remove(Waiter& waiter) {
    const auto state = waiter.state_.load(std::memory_order_relaxed);
    if (state == Waiter::State::Queued) unlink(waiter);
    if (&waiter == put_off_) put_off_ = nullptr;
    waiter.state_.store(Waiter::State::Idle, std::memory_order_relaxed);
    return state == Waiter::State::Chosen;
  }

  /// Wakes the longest waiter; false if there is none.
  bool wake_one() {
    Waiter* const waiter = choose_front(Waiter::State::Chosen);
    if (waiter != nullptr) waiter->waker_.wake();
    return waiter != nullptr;
  }

  /// As `wake_one`, with `Waker::wake_after_turn`. With nobody waiting, it wakes again, in the same
  /// manner, a waiter whose wake was put off and which has not run yet.
  bool wake_one_after_turn() {
    Waiter* const waiter = choose_front(Waiter::State::Chosen);
    if (waiter == nullptr) {
      if (put_off_ != nullptr) put_off_->waker_.wake_after_turn();
      return false;
    }
    if (waiter->waker_.wake_after_turn()) put_off_ = waiter;
    return true;
  }

  /// Wakes every waiter, and at once one whose wake was put off.
  void wake_all() {
    while (Waiter* const waiter = choose_front(Waiter::State::Released)) waiter->waker_.wake();
    if (put_off_ != nullptr) put_off_->waker_.wake();
  }

 private:
  Waiter* choose_front(Waiter::State state) {
    Waiter* const waiter = first_;
    if (waiter == nullptr) return nullptr;
    unlink(*waiter);
    waiter->state_.store(state, std::memory_order_relaxed);
    return waiter;
  }

  void unlink(Waiter& waiter) {
    (waiter.previous_ ? waiter.previous_->next_ : first_) = waiter.next_;
    (waiter.next_ ? waiter.next_->previous_ : last_) = waiter.previous_;
  }

  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  Waiter* put_off_ = nullptr;  // Chosen, with its wake put off; it leaves through `remove`.
};

}  // namespace tarnel::async
