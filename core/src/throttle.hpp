#pragma once

#include <array>
#include <cstdint>

namespace tarnel {

struct ThrottleConfig {
  double alpha = 0.05;    ///< Smoothing factor of the target.
  double exponent = 2.0;  ///< Of the power curve.
  double bias = 5.0;      ///< Multiplies the probability in the biased direction.
  std::uint32_t step = 5;
  std::uint32_t low_threshold = 1'024'000;
  std::uint32_t high_threshold = 6'553'600;
  std::uint32_t max_consecutive = 256;
  std::uint32_t update_interval = 100;
};

/// The probability of a yield: 0 while `balance` is within the low threshold of `target`, rising
/// to 1 at the high threshold. If the high threshold is not above the low one, it is 1 beyond the
/// low threshold.
double power_curve_strategy(const ThrottleConfig& config, double target, std::int32_t balance);

class ThrottleGuard;

/// Keeps one direction of a session from monopolising its task and its worker. It belongs to that
/// task alone.
class AdaptiveThrottle {
 public:
  enum Direction : std::uint8_t { Inbound, Outbound };

  explicit AdaptiveThrottle(bool is_server, ThrottleConfig config = {})
      : config_(config), bias_direction_(is_server ? Inbound : Outbound) {}

  ThrottleGuard record_inbound();
  ThrottleGuard record_outbound();

 private:
  friend class ThrottleGuard;

  ThrottleGuard record(Direction direction);
  double yield_probability(Direction direction) const;

  ThrottleConfig config_;
  Direction bias_direction_;
  double target_ = 0.0;
  std::int32_t balance_ = 0;
  std::uint32_t op_count_ = 0;
  std::array<std::uint32_t, 2> consecutive_{};
};

/// One recorded operation.
class [[nodiscard]] ThrottleGuard {
 public:
  ThrottleGuard(AdaptiveThrottle& throttle, AdaptiveThrottle::Direction direction)
      : throttle_(throttle), direction_(direction) {}

  /// Whether the session should yield once now that the operation is done.
  bool should_throttle() const;

 private:
  AdaptiveThrottle& throttle_;
  AdaptiveThrottle::Direction direction_;
};

}  // namespace tarnel
