#pragma once

#include "async/task.hpp"
#include "async/time.hpp"

namespace tarnel {

/// Slows down a peer whose connections keep failing, by making each occupy its listener's permit
/// for a minimum time.
class SessionRegulator {
 public:
  /// Sleeps out the rest of the session's first second.
  Task<> enforce_min_lifespan() const;

 private:
  Instant started_at_ = Clock::now();
};

}  // namespace tarnel
