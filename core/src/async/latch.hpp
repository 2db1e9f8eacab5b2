#pragma once

#include <atomic>
#include <memory>

#include "async/guarded.hpp"
#include "async/wait_list.hpp"

namespace tarnel::async {

/// A flag that is set once and stays set. Setting it wakes every waiter.
class Latch {
 public:
  /// Completes once the latch is set. Cancelling it leaves nothing behind.
  class [[nodiscard]] Wait {
   public:
    explicit Wait(Latch& latch) : latch_(latch) {}
    Wait(Wait&&) = default;
    ~Wait() {
      if (!waiter_.is_idle()) latch_.waiters_.lock()->remove(waiter_);
    }

    bool poll() {
      if (waiter_.is_idle() && !latch_.is_set()) {
        auto waiters = latch_.waiters_.lock();
        if (!latch_.is_set()) waiters->push(waiter_);
      }
      return latch_.is_set();
    }
    void take() {}

   private:
    Latch& latch_;
    Waiter waiter_;
  };

  void set() {
    auto waiters = waiters_.lock();
    is_set_.store(true, std::memory_order_release);
    waiters->wake_all();
  }

  /// Acquire, so that whoever sees the latch set also sees what was done before `set`.
  bool is_set() const { return is_set_.load(std::memory_order_acquire); }

  Wait wait() { return Wait(*this); }

 private:
  std::atomic<bool> is_set_ = false;
  Guarded<WaitList> waiters_;
};

/// A request to stop, shared by all copies of the token.
class CancellationToken {
 public:
  void cancel() const { latch_->set(); }
  bool is_cancelled() const { return latch_->is_set(); }
  Latch::Wait cancelled() const { return latch_->wait(); }

 private:
  std::shared_ptr<Latch> latch_ = std::make_shared<Latch>();
};

}  // namespace tarnel::async
