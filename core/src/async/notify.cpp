#include "async/notify.hpp"

namespace tarnel::async {

Notify::Notified::~Notified() {
  if (waiter_.is_idle()) return;
  auto state = notify_.state_.lock();
  if (state->waiters.remove(waiter_)) state->notify_one();
}

bool Notify::Notified::poll() {
  if (waiter_.is_queued()) return false;
  auto state = notify_.state_.lock();
  if (state->waiters.remove(waiter_) || generation_ != notify_.generation_) return true;
  if (std::exchange(state->has_stored_wake, false)) return true;
  state->waiters.push(waiter_);
  return false;
}

void Notify::notify_one() { state_.lock()->notify_one(); }

void Notify::notify_all() {
  auto state = state_.lock();
  ++generation_;
  state->waiters.wake_all();
}

}  // namespace tarnel::async
