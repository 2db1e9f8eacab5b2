#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "async/notify.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "runtime/command.hpp"
#include "socket/options.hpp"

namespace tarnel {

/// The PINGs and PONGs of one session. It belongs to the session's task.
///
/// It writes nothing itself. As a `Pollable` it is ready when it has commands for the writer, which
/// puts them between two messages.
class Heartbeat {
 public:
  Heartbeat(Handle sca_handle, const ZmtpEngineConfig& config);

  /// Handles a command frame of the data phase, queueing the PONG that a PING asks for.
  Result<> process_heartbeat_command_impl(const Msg& frame);

  /// PINGs the peer whenever the connection is idle. Completes only if a PONG does not come in
  /// time.
  Task<> watch_peer();

  /// Traffic in either direction puts the next PING off.
  void record_activity() {
    if (heartbeat_ivl_) last_activity_ = Clock::now();
  }

  /// A PONG cannot arrive while the session is not reading, so that time is not held against the
  /// peer. A new session is not reading.
  void set_reading(bool is_reading);

  /// While true, further PINGs go unanswered; the peer is owed a PONG that it has not taken.
  bool is_backlogged() const { return unsent_bytes_ >= max_unsent_bytes; }

  bool poll() const { return !unsent_.empty(); }

  /// The commands to write next.
  Frames take();

  /// These two bracket every write. However long one takes, the connection is not idle.
  void on_writing() { is_writing_ = true; }
  void on_written();

 private:
  enum class Ping : std::uint8_t { None, Queued, BeingWritten, Sent };

  static constexpr std::size_t max_unsent_bytes = std::size_t{64} << 10;

  void try_send_ping_impl();
  void queue(Msg command);
  Duration reading_time() const;
  Duration pong_wait_left() const;

  Handle sca_handle_;
  std::optional<Duration> heartbeat_ivl_;
  Duration heartbeat_timeout_;
  std::optional<async::Interval> heartbeat_timer_;
  Instant last_activity_ = Clock::now();
  bool is_writing_ = false;

  Ping ping_ = Ping::None;
  Duration ping_sent_at_{};  // In reading time.
  async::Notify pong_received_;

  Duration past_reading_time_{};
  std::optional<Instant> reading_since_;

  Frames unsent_;
  std::size_t unsent_bytes_ = 0;
};

}  // namespace tarnel
