/*
 * Decides when an idle peer is PINGed, when its PONG is overdue and what is queued for the writer.
 * `ping_` ties these together: the timer loop sets it to Queued, `take()` to BeingWritten and
 * `on_written()` to Sent, and a PONG clears it. The wait for a PONG is counted in reading time,
 * which stands still while the session is not reading.
 */
#include "sessionx/heartbeat.hpp"

#include <algorithm>

#include "async/select.hpp"
#include "log/log.hpp"
#include "protocol/zmtp/command.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::sessionx::protocol_handler::heartbeat";

Duration pong_timeout(const ZmtpEngineConfig& config) {
  if (config.heartbeat_timeout) return *config.heartbeat_timeout;
  // Without an explicit time-out, an interval of 20 ms gives 100 ms, and one of 5 s gives 5 s.
  return config.heartbeat_ivl ? std::max<Duration>(*config.heartbeat_ivl, 100ms) : 30s;
}

}  // namespace

Heartbeat::Heartbeat(Handle sca_handle, const ZmtpEngineConfig& config)
    : sca_handle_(sca_handle),
      heartbeat_ivl_(config.heartbeat_ivl),
      heartbeat_timeout_(pong_timeout(config)) {
  if (heartbeat_ivl_ > 0s)
    heartbeat_timer_.emplace(last_activity_ + *heartbeat_ivl_, *heartbeat_ivl_);
}

Result<> Heartbeat::process_heartbeat_command_impl(const Msg& frame) {
  TARNEL_TRACE("Processing incoming command frame in data phase for heartbeat.")
      .with("sca_handle", sca_handle_);
  const auto command = ZmtpCommand::parse(frame);
  if (!command) {
    return fail(ZmqError::ProtocolViolation, "Unparseable command received in data phase");
  }
  if (command->kind == ZmtpCommand::Error) {
    return fail(ZmqError::ProtocolViolation, "Received ZMTP ERROR from peer");
  }
  if (command->kind == ZmtpCommand::Ping) {
    TARNEL_DEBUG("Received PING, preparing PONG.")
        .with("sca_handle", sca_handle_, "ping_payload_len", command->payload.size());
    if (!is_backlogged()) queue(ZmtpCommand::create_pong(command->payload));
  } else if (command->kind == ZmtpCommand::Pong) {
    TARNEL_DEBUG("Received PONG.").with("sca_handle", sca_handle_);
    // A PING that is still queued cannot have been answered.
    if (ping_ != Ping::Queued) ping_ = Ping::None;
    pong_received_.notify_all();
  }
  return {};
}

Task<> Heartbeat::watch_peer() {
  // How often the wait is looked at again while it is not running.
  constexpr Duration paused_recheck = 10ms;
  while (true) {
    co_await async::select(heartbeat_timer_);
    heartbeat_timer_->take();
    try_send_ping_impl();
    while (ping_ != Ping::None) {
      const Duration left = pong_wait_left();
      if (left <= 0s) co_return;
      // `left` stands still while reading is paused, so with 1 ms left this loop would wake every
      // millisecond; the floor makes that 10 ms.
      const Duration wait = reading_since_ ? left : std::max(left, paused_recheck);
      std::ignore = co_await async::timeout(wait, pong_received_.notified());
    }
  }
}

void Heartbeat::try_send_ping_impl() {
  // Ticks do not shift with traffic. With a 5 s interval and the last traffic 1 s after a tick,
  // the next tick finds 4 s and passes; the PING is queued at the one after, at 9 s.
  if (is_writing_ || Clock::now() - last_activity_ < heartbeat_ivl_) return;
  TARNEL_DEBUG("Heartbeat: Sending PING due to inactivity.").with("sca_handle", sca_handle_);
  queue(ZmtpCommand::create_ping(0, ""));
  ping_ = Ping::Queued;
}

void Heartbeat::queue(Msg command) {
  unsent_bytes_ += sizeof(Msg) + command.size();
  unsent_.push_back(std::move(command));
  async::Waker::current().wake();
}

Frames Heartbeat::take() {
  if (ping_ == Ping::Queued) ping_ = Ping::BeingWritten;
  unsent_bytes_ = 0;
  return std::exchange(unsent_, {});
}

void Heartbeat::on_written() {
  is_writing_ = false;
  // The PONG may have been handled before this call; `ping_` is then None and must not go back to
  // Sent.
  if (ping_ != Ping::BeingWritten) return;
  ping_ = Ping::Sent;
  ping_sent_at_ = reading_time();
}

void Heartbeat::set_reading(bool is_reading) {
  if (!heartbeat_ivl_) return;
  // The running stretch is added up before its start is replaced. Reading for 3 s, pausing for 10
  // s and reading for 1 s makes 4 s.
  past_reading_time_ = reading_time();
  reading_since_ = is_reading ? std::optional(Clock::now()) : std::nullopt;
}

Duration Heartbeat::reading_time() const {
  return past_reading_time_ + (reading_since_ ? Clock::now() - *reading_since_ : 0s);
}

Duration Heartbeat::pong_wait_left() const {
  if (ping_ != Ping::Sent) return heartbeat_timeout_;
  return heartbeat_timeout_ - (reading_time() - ping_sent_at_);
}

}  // namespace tarnel
