#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "async/time.hpp"

namespace tarnel::async {

/// The sleeps of one worker, behind one system timer. Internal to the runtime.
///
/// The system timer is only ever moved forward in time by firing, so a time-out that is armed and
/// cancelled again, as most are, makes no system call.
class Timers {
 public:
  explicit Timers(asio::io_context& io) : alarm_(io) {}

  void add(Sleep& sleep);
  void remove(Sleep& sleep);

 private:
  void ring_by(Instant deadline);
  void wake_due();

  Sleep::Schedule schedule_;
  asio::steady_timer alarm_;
  Instant alarm_at_ = Instant::max();
};

}  // namespace tarnel::async
