/*
 * Holds up the end of a session that lasted less than a second, counted from the construction of
 * its regulator.
 */
#include "sessionx/regulator.hpp"

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::sessionx::regulator";

constexpr Duration min_lifespan = 1s;

}  // namespace

Task<> SessionRegulator::enforce_min_lifespan() const {
  const Duration uptime = Clock::now() - started_at_;
  if (uptime >= min_lifespan) co_return;
  // A session that ended after 300 ms waits for another 700 ms.
  const Duration penalty = min_lifespan - uptime;
  TARNEL_WARN(
      "SessionRegulator: Session died too quickly (churn detected). Enforcing penalty wait.")
      .with("uptime_ms", uptime / 1ms, "penalty_ms", penalty / 1ms);
  co_await async::sleep(penalty);
}

}  // namespace tarnel
