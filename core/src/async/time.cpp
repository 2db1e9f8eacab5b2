/*
 * Sleeps wait in their worker's schedule, ordered by deadline, behind a single alarm. A sleep
 * enters it when a poll finds the deadline still ahead. When the alarm fires, `wake_due` removes
 * the due entries and wakes their tasks, whose next poll completes by the clock.
 */
#include "async/time.hpp"

#include "async/timers.hpp"
#include "async/worker.hpp"

namespace tarnel {

Instant deadline_after(Duration delay) {
  const Instant now = Clock::now();
  // Comparing with the room left keeps the sum from overflowing.
  return delay < Instant::max() - now ? now + delay : Instant::max();
}

}  // namespace tarnel

namespace tarnel::async {

Sleep::~Sleep() {
  if (entry_) Worker::current().timers().remove(*this);
}

bool Sleep::poll() {
  if (entry_) return false;
  if (Clock::now() >= deadline_) return true;
  Worker::current().timers().add(*this);
  return false;
}

void Interval::take() {
  // Ordinary scheduling jitter must not make the ticks drift.
  constexpr Duration tolerance = 5ms;
  const Instant now = Clock::now();
  // With a 20ms period, a tick due at 100ms and taken at 103ms is followed by one at 120ms; taken
  // at 110ms, by one at 130ms.
  due_ = (now - due_ > tolerance ? now : due_) + period_;
  sleep_.emplace(due_);
}

void Timers::add(Sleep& sleep) {
  sleep.waker_ = Waker::current();
  sleep.entry_ = schedule_.emplace(sleep.deadline_, &sleep);
  ring_by(sleep.deadline_);
}

void Timers::remove(Sleep& sleep) {
  schedule_.erase(*sleep.entry_);
  sleep.entry_.reset();
}

void Timers::ring_by(Instant deadline) {
  if (deadline >= alarm_at_) return;
  alarm_at_ = deadline;
  alarm_.expires_at(deadline);
  alarm_.async_wait([this](std::error_code superseded) {
    if (!superseded) wake_due();
  });
}

void Timers::wake_due() {
  // Otherwise `ring_by` would take later deadlines for covered and set no alarm.
  alarm_at_ = Instant::max();
  const Instant now = Clock::now();
  while (!schedule_.empty() && schedule_.begin()->first <= now) {
    Sleep& sleep = *schedule_.begin()->second;
    remove(sleep);
    sleep.waker_.wake();
  }
  if (!schedule_.empty()) ring_by(schedule_.begin()->first);
}

}  // namespace tarnel::async
