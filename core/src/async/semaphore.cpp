#include "async/semaphore.hpp"

namespace tarnel::async {

bool Semaphore::State::try_take(std::size_t count) {
  if (closed || !waiters.empty() || available < count) return false;
  available -= count;
  return true;
}

void Semaphore::State::release(std::size_t count) {
  available += count;
  while (!waiters.empty()) {
    const std::size_t wanted = static_cast<Acquire*>(waiters.front())->count_;
    if (wanted > available) break;
    available -= wanted;
    waiters.wake_one();
  }
}

Semaphore::Acquire::~Acquire() {
  if (is_idle()) return;
  auto state = semaphore_.state_.lock();
  // Even with nothing to give back, leaving may unblock smaller requests queued behind this one.
  state->release(state->waiters.remove(*this) ? count_ : 0);
}

bool Semaphore::Acquire::poll() {
  if (is_queued()) return false;
  auto state = semaphore_.state_.lock();
  const bool was_set_aside = state->waiters.remove(*this);
  if (state->closed) return true;
  if (was_set_aside || state->try_take(count_)) {
    permit_.emplace(Permit(semaphore_, count_));
    return true;
  }
  state->waiters.push(*this);
  return false;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  if (!state_.lock()->try_take(1)) return std::nullopt;
  return Permit(*this, 1);
}

void Semaphore::close() {
  auto state = state_.lock();
  state->closed = true;
  state->waiters.wake_all();
}

}  // namespace tarnel::async
