/*
 * Keeps an atomic count of running actors and wakes the waiters when done() takes it to zero.
 */
#include "runtime/waitgroup.hpp"

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::runtime::waitgroup";

}  // namespace

void WaitGroup::add(std::size_t delta) {
  // The addition happens even when this returns early; only a rise from zero is logged.
  if (delta == 0 || count_.fetch_add(delta) != 0) return;
  TARNEL_TRACE("WaitGroup count increased from zero").with("delta", delta).with("new_count", delta);
}

void WaitGroup::done() {
  std::size_t before = count_;
  // A failed exchange reloads the count, so racing calls cannot take it below zero.
  while (before != 0 && !count_.compare_exchange_weak(before, before - 1)) {
  }
  if (before == 0) {
    TARNEL_WARN("WaitGroup::done() called when count was already zero!");
  } else if (before == 1) {
    notifier_.notify_all();
    TARNEL_TRACE("WaitGroup count reached zero, notifying waiters");
  }
}

Task<> WaitGroup::wait() {
  while (true) {
    // Obtained before the count is read, so that a drop to zero between the check and the await is
    // not missed.
    auto reached_zero = notifier_.notified();
    if (count_ == 0) co_return;
    co_await reached_zero;
  }
}

}  // namespace tarnel
