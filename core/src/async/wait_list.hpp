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

  enum class State : std::uint8_t { Idle, Queued, Chosen, PutOff, Released };

  std::atomic<State> state_ = State::Idle;
  Waiter* previous_ = nullptr;
  Waiter* next_ = nullptr;
  Waker waker_;
};

/// Waiters in arrival order. The primitive that owns the list guards it with its own lock.
///
/// A wake that is put off until the waking task's turn ends holds back no other: while a waiter
/// chosen that way has not run, every later `wake_one_after_turn` wakes it again, in its own
/// manner, so that it runs when the first of its wakers lets it, whoever else that call wakes.
class WaitList {
 public:
  bool empty() const { return queued_.first == nullptr; }
  Waiter* front() const { return queued_.first; }

  /// Queues an idle waiter on behalf of the running task.
  void push(Waiter& waiter) {
    waiter.waker_ = Waker::current();
    queued_.push_back(waiter);
    waiter.state_.store(Waiter::State::Queued, std::memory_order_relaxed);
  }

  /// Makes the waiter idle. True if a wake had chosen it: the caller then uses what it was woken
  /// for, or passes it on.
  bool remove(Waiter& waiter) {
    const auto state = waiter.state_.load(std::memory_order_relaxed);
    if (state == Waiter::State::Queued) queued_.unlink(waiter);
    if (state == Waiter::State::PutOff) put_off_.unlink(waiter);
    waiter.state_.store(Waiter::State::Idle, std::memory_order_relaxed);
    return state == Waiter::State::Chosen || state == Waiter::State::PutOff;
  }

  /// Wakes the longest waiter; false if there is none.
  bool wake_one() {
    Waiter* const waiter = choose_front(Waiter::State::Chosen);
    if (waiter != nullptr) waiter->waker_.wake();
    return waiter != nullptr;
  }

  /// As `wake_one`, with `Waker::wake_after_turn`, and it wakes again, in the same manner, every
  /// waiter whose wake was put off and which has not run yet.
  bool wake_one_after_turn() {
    for (Waiter* waiter = put_off_.first; waiter != nullptr; waiter = waiter->next_) {
      waiter->waker_.wake_after_turn();
    }
    Waiter* const waiter = choose_front(Waiter::State::Chosen);
    if (waiter != nullptr && waiter->waker_.wake_after_turn()) {
      waiter->state_.store(Waiter::State::PutOff, std::memory_order_relaxed);
      put_off_.push_back(*waiter);
    }
    return waiter != nullptr;
  }

  /// Wakes every waiter, and at once those whose wake was put off.
  void wake_all() {
    while (Waiter* const waiter = choose_front(Waiter::State::Released)) waiter->waker_.wake();
    for (Waiter* waiter = put_off_.first; waiter != nullptr; waiter = waiter->next_) {
      waiter->waker_.wake();
    }
  }

 private:
  struct Chain {
    Waiter* first = nullptr;
    Waiter* last = nullptr;

    void push_back(Waiter& waiter) {
      waiter.previous_ = last;
      waiter.next_ = nullptr;
      (last ? last->next_ : first) = &waiter;
      last = &waiter;
    }
    void unlink(Waiter& waiter) {
      (waiter.previous_ ? waiter.previous_->next_ : first) = waiter.next_;
      (waiter.next_ ? waiter.next_->previous_ : last) = waiter.previous_;
    }
  };

  Waiter* choose_front(Waiter::State state) {
    Waiter* const waiter = queued_.first;
    if (waiter == nullptr) return nullptr;
    queued_.unlink(*waiter);
    waiter->state_.store(state, std::memory_order_relaxed);
    return waiter;
  }

  Chain queued_;
  Chain put_off_;  // Chosen, with their wakes put off; each leaves through `remove`.
};

}  // namespace tarnel::async
