/*
 * Keeps a balance of inbound against outbound operations and turns its distance from a slowly
 * moving target into a probability of yielding. Recording an operation updates that state and
 * returns a guard, which consults it when asked whether to yield. A yes clears the run counters of
 * both directions.
 */
#include "throttle.hpp"

#include <algorithm>
#include <cmath>

#include "async/random.hpp"

namespace tarnel {

double power_curve_strategy(const ThrottleConfig& config, double target, std::int32_t balance) {
  const double deviation = std::abs(balance - target) - config.low_threshold;
  if (deviation <= 0.0) return 0.0;
  // The span is unsigned, and a high threshold at or below the low one leaves none.
  if (config.high_threshold <= config.low_threshold) return 1.0;
  // With the defaults, a balance 3,788,800 from the target is 2,764,800 / 5,529,600 = 0.5 of the
  // way up, and squaring gives 0.25.
  const double ratio = deviation / (config.high_threshold - config.low_threshold);
  return std::pow(std::min(ratio, 1.0), config.exponent);
}

ThrottleGuard AdaptiveThrottle::record_inbound() { return record(Inbound); }

ThrottleGuard AdaptiveThrottle::record_outbound() { return record(Outbound); }

ThrottleGuard AdaptiveThrottle::record(Direction direction) {
  // Unsigned, because a long one-way stream wraps the balance.
  const std::uint32_t change = direction == Inbound ? config_.step : -config_.step;
  balance_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(balance_) + change);
  if (++op_count_ >= config_.update_interval) {
    target_ = ((1.0 - config_.alpha) * target_) + (config_.alpha * balance_);
    op_count_ = 0;
  }
  ++consecutive_[direction];
  consecutive_[1 - direction] = 0;
  return {*this, direction};
}

double AdaptiveThrottle::yield_probability(Direction direction) const {
  if (std::abs(balance_ - target_) >= 2.0 * config_.high_threshold) return 1.0;
  const double probability = power_curve_strategy(config_, target_, balance_);
  if (probability == 0.0 || direction != bias_direction_) return probability;
  const double whole_target = std::trunc(target_);
  const bool is_ahead = direction == Inbound ? balance_ > whole_target : balance_ < whole_target;
  // This can exceed 1, as 0.25 times the default bias of 5 is 1.25. The caller only compares it,
  // so it needs no cap.
  return is_ahead ? probability * config_.bias : probability;
}

bool ThrottleGuard::should_throttle() const {
  // At the limit no random draw is made: by default, the 256th operation in a row in one direction
  // yields.
  if (throttle_.consecutive_[direction_] < throttle_.config_.max_consecutive) {
    const double probability = throttle_.yield_probability(direction_);
    if (probability == 0.0 || async::random_fraction() >= probability) return false;
  }
  throttle_.consecutive_ = {};
  return true;
}

}  // namespace tarnel
