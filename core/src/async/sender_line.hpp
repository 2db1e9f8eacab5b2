#pragma once

#include <cstddef>

#include "async/poll.hpp"

namespace tarnel::async::detail {

/// A waiting send's place in its channel's line. Every field is guarded by the channel's lock.
struct WaitingSender {
  WaitingSender* previous = nullptr;
  WaitingSender* next = nullptr;
  Waker waker;
  std::size_t asked = 0;     // Items in its run, when it joined the line.
  std::size_t wanted = 0;    // Slots it can use.
  std::size_t granted = 0;   // Slots set aside for it that it has not used.
  std::size_t at_front = 0;  // Of those, how many it was given since it last came to the front.
  bool is_in_line = false;
  bool is_woken = false;
};

/// Waiting senders in the order in which they are served.
class SenderLine {
 public:
  bool empty() const { return first_ == nullptr; }
  WaitingSender& front() const { return *first_; }

  void push_back(WaitingSender& sender) {
    sender.previous = last_;
    sender.next = nullptr;
    (last_ ? last_->next : first_) = &sender;
    last_ = &sender;
    sender.is_in_line = true;
  }

  void remove(WaitingSender& sender) {
    if (!sender.is_in_line) return;
    (sender.previous ? sender.previous->next : first_) = sender.next;
    (sender.next ? sender.next->previous : last_) = sender.previous;
    sender.is_in_line = false;
  }

  /// Sends the front to the back, for the next in line to be served.
  void rotate() {
    WaitingSender& served = front();
    remove(served);
    push_back(served);
  }

  void wake_all() const {
    for (WaitingSender* sender = first_; sender != nullptr; sender = sender->next) {
      sender->waker.wake();
    }
  }

 private:
  WaitingSender* first_ = nullptr;
  WaitingSender* last_ = nullptr;
};

}  // namespace tarnel::async::detail
