#pragma once

#include <atomic>
#include <cstdint>

#include "async/guarded.hpp"
#include "async/wait_list.hpp"

namespace tarnel::async {

/// Tells tasks that a condition may have changed.
///
/// To miss nothing, call `notified()` first, then test the condition, then await.
class Notify {
 public:
  /// Cancelling it passes a `notify_one` that had chosen it on to the next waiter.
  class [[nodiscard]] Notified {
   public:
    explicit Notified(Notify& notify) : notify_(notify), generation_(notify.generation_) {}
    Notified(Notified&&) = default;
    ~Notified();

    bool poll();
    void take() {}

   private:
    Notify& notify_;
    std::uint64_t generation_;
    Waiter waiter_;
  };

  /// Wakes the longest waiter. With no waiter, one wake-up (never more) is kept for the next.
  void notify_one();

  /// Completes every `Notified` that exists now, polled yet or not, and keeps nothing.
  void notify_all();

  Notified notified() { return Notified(*this); }

 private:
  struct State {
    WaitList waiters;
    bool has_stored_wake = false;

    void notify_one() {
      if (!waiters.wake_one()) has_stored_wake = true;
    }
  };

  Guarded<State> state_;
  std::atomic<std::uint64_t> generation_ = 0;
};

}  // namespace tarnel::async
