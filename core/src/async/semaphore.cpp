/*
 * Keeps the free permits and a `blocked` bit in one atomic word, so that taking and giving back
 * need only a compare-exchange while nobody waits. Once `poll` queues a waiter, the bit turns
 * newcomers away and sends returned permits through the lock to `serve_waiters`, which subtracts
 * the front's share before waking it. The woken `Acquire` makes its `Permit` at the next `poll`.
 */
#include "async/semaphore.hpp"

namespace tarnel::async {

bool Semaphore::try_take(std::size_t count) {
  std::size_t word = free_.load(std::memory_order_relaxed);
  while ((word & blocked) == 0 && word >= count * one) {
    if (free_.compare_exchange_weak(word, word - count * one, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void Semaphore::give_back(std::size_t count) {
  std::size_t word = free_.load(std::memory_order_relaxed);
  while ((word & blocked) == 0) {
    if (free_.compare_exchange_weak(word, word + count * one, std::memory_order_release,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
  auto state = state_.lock();
  free_.fetch_add(count * one, std::memory_order_release);
  serve_waiters(*state);
}

void Semaphore::serve_waiters(State& locked) {
  // Blocked while anyone waits, so the count read here is the count taken from.
  while (!locked.waiters.empty()) {
    const std::size_t wanted = static_cast<Acquire*>(locked.waiters.front())->count_ * one;
    // With 3 permits free the word is 7, and a front that wants 2 needs at least 5; taking 4
    // leaves 3, which is one permit and still blocked.
    if (free_.load(std::memory_order_acquire) < wanted + blocked) break;
    free_.fetch_sub(wanted, std::memory_order_relaxed);
    locked.waiters.wake_one();
  }
  if (locked.waiters.empty() && !locked.closed) {
    free_.fetch_and(~blocked, std::memory_order_release);
  }
}

Semaphore::Acquire::~Acquire() {
  if (is_idle()) return;
  auto state = semaphore_.state_.lock();
  if (state->waiters.remove(*this)) semaphore_.free_.fetch_add(count_ * one);
  // Even with nothing to give back, leaving may unblock smaller requests queued behind this one.
  semaphore_.serve_waiters(*state);
}

bool Semaphore::Acquire::poll() {
  if (is_queued()) return false;
  auto state = semaphore_.state_.lock();
  const bool was_set_aside = state->waiters.remove(*this);
  if (state->closed) return true;
  if (was_set_aside || semaphore_.try_take(count_)) {
    permit_.emplace(Permit(semaphore_, count_));
    return true;
  }
  state->waiters.push(*this);
  // Permits given back before the semaphore was blocked are only seen here.
  semaphore_.free_.fetch_or(blocked, std::memory_order_acq_rel);
  // This may set permits aside for the waiter just queued; `poll` still returns false, and the
  // wake-up brings the next one.
  semaphore_.serve_waiters(*state);
  return false;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  if (!try_take(1)) return std::nullopt;
  return Permit(*this, 1);
}

void Semaphore::close() {
  auto state = state_.lock();
  state->closed = true;
  // Set for good, as `serve_waiters` does not clear it once `closed` is true.
  free_.fetch_or(blocked, std::memory_order_acq_rel);
  state->waiters.wake_all();
}

}  // namespace tarnel::async
