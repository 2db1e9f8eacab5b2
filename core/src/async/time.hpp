#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/latch.hpp"
#include "async/poll.hpp"

namespace tarnel {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

/// How long to wait: without limit if absent, not at all if zero.
using TimeLimit = std::optional<Duration>;

using namespace std::chrono_literals;

/// The moment `delay` from now, or the end of time if the clock cannot express that.
Instant deadline_after(Duration delay);

}  // namespace tarnel

namespace tarnel::async {

/// Completes at a deadline. Cancelling it disarms the timer.
class [[nodiscard]] Sleep {
 public:
  using Schedule = std::multimap<Instant, Sleep*>;

  explicit Sleep(Instant deadline) : deadline_(deadline) {}
  Sleep(Sleep&& other) noexcept : deadline_(other.deadline_) {}
  ~Sleep();

  bool poll();
  void take() {}

 private:
  friend class Timers;

  Instant deadline_;
  std::optional<Schedule::iterator> entry_;
  Waker waker_;
};

inline Sleep sleep(Duration delay) { return Sleep(deadline_after(delay)); }

/// Completes once per period, each time it is awaited. Missed ticks are not made up: after a late
/// one, the next is a whole period away.
class Interval {
 public:
  Interval(Instant first_tick, Duration period)
      : period_(period), due_(first_tick), sleep_(std::in_place, first_tick) {}

  bool poll() { return sleep_->poll(); }
  void take();

 private:
  Duration period_;
  Instant due_;
  std::optional<Sleep> sleep_;
};

/// Why a bounded wait ended before its operation did.
enum class Interrupted : std::uint8_t { TimedOut, Cancelled };

/// An operation under a time limit and, optionally, a cancellation token.
///
/// The operation is tried first, and the limit counts from the first time it has to wait: one that
/// is ready reads no clock and arms no timer.
template <Pollable Operation>
class [[nodiscard]] Timeout {
 public:
  using Output = std::expected<OutputOf<Operation>, Interrupted>;

  Timeout(TimeLimit limit, Operation&& operation, const CancellationToken* token)
      : operation_(std::forward<Operation>(operation)), limit_(limit) {
    if (token) cancelled_.emplace(token->cancelled());
  }

  bool poll() {
    if (operation_.poll()) return true;
    // It may only have run out of budget, so it gets one more turn before it is judged.
    if (budget::is_spent() && !std::exchange(was_excused_, true)) {
      Waker::current().wake();
      return false;
    }
    if (cancelled_ && cancelled_->poll()) {
      interrupted_ = Interrupted::Cancelled;
    } else if (has_run_out()) {
      interrupted_ = Interrupted::TimedOut;
    }
    return interrupted_.has_value();
  }

  Output take() {
    if (interrupted_) return std::unexpected(*interrupted_);
    if constexpr (std::is_void_v<OutputOf<Operation>>) {
      operation_.take();
      return {};
    } else {
      return operation_.take();
    }
  }

 private:
  bool has_run_out() {
    if (!limit_) return false;
    if (!sleep_) sleep_.emplace(deadline_after(*limit_));
    return sleep_->poll();
  }

  Operation operation_;
  TimeLimit limit_;
  std::optional<Sleep> sleep_;
  std::optional<Latch::Wait> cancelled_;
  std::optional<Interrupted> interrupted_;
  bool was_excused_ = false;
};

/// Owns `operation` if it is a temporary and borrows it otherwise.
template <Pollable Operation>
Timeout<Operation> timeout(TimeLimit limit, Operation&& operation) {
  return {limit, std::forward<Operation>(operation), nullptr};
}

template <Pollable Operation>
Timeout<Operation> timeout(TimeLimit limit, const CancellationToken& token, Operation&& operation) {
  return {limit, std::forward<Operation>(operation), &token};
}

}  // namespace tarnel::async
