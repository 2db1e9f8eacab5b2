/*
 * Turns a socket's sends into pushes onto one session's pipe, and its close into a Stop on the
 * session's mailbox. Sends that may wait share one time limit and one translation of the outcome
 * into an error, while `try_send_now` does not wait. Of the waiting sends, only `send_or_return`
 * hands an untaken message back.
 */
#include "sessionx/iface.hpp"

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::sessionx::iface";

constexpr Duration default_push_limit = 30s;

// The outer failure means that the time ran out before the pipe had room, so the peer may only be
// busy. An inner false means that the receiving end is gone.
Result<> outcome_of(const std::expected<bool, async::Interrupted>& pushed) {
  if (!pushed) return fail(ZmqError::ResourceLimitReached);
  if (!*pushed) return fail(ZmqError::ConnectionClosed);
  return {};
}

}  // namespace

ScaConnectionIface::ScaConnectionIface(MailboxSender sca_stop_mailbox, Handle sca_handle_id,
                                       PipeSender pipe_sender, PipeId pipe_write_id_to_sca,
                                       TimeLimit sndtimeo)
    : sca_stop_mailbox_(std::move(sca_stop_mailbox)),
      sca_handle_id_(sca_handle_id),
      pipe_sender_(std::move(pipe_sender)),
      pipe_write_id_to_sca_(pipe_write_id_to_sca),
      sndtimeo_(sndtimeo) {}

std::string ScaConnectionIface::fmt() const {
  return DebugStruct("ScaConnectionIface")
      .verbatim("sca_stop_mailbox", "Sender { .. }")
      .field("sca_handle_id", sca_handle_id_)
      .verbatim("pipe_sender", "Sender { .. }")
      .field("pipe_write_id_to_sca", pipe_write_id_to_sca_)
      .field("sndtimeo", sndtimeo_)
      .finish();
}

Task<Result<>> ScaConnectionIface::send_message(Msg msg) {
  TARNEL_TRACE("ScaConnectionIface sending single message via data pipe.")
      .with("sca_handle", sca_handle_id_, "pipe_id", pipe_write_id_to_sca_);
  return push(frames_of(std::move(msg)));
}

Task<Result<>> ScaConnectionIface::send_multipart(Frames frames) {
  note_multipart(frames.size());
  return push(std::move(frames));
}

Task<std::expected<void, Unsent>> ScaConnectionIface::send_or_return(Frames frames) {
  note_multipart(frames.size());
  // The send is kept in a named variable because it must survive the time-out: `take_back()`
  // recovers the frames from it.
  auto send = pipe_sender_.send(std::move(frames));
  auto pushed = outcome_of(co_await async::timeout(push_limit(), send));
  if (pushed) co_return {};
  co_return std::unexpected(Unsent{std::move(pushed.error()), send.take_back()});
}

bool ScaConnectionIface::try_send_now(Frames& frames) {
  // A successful send may leave nothing in `frames` to count, so the size is read beforehand.
  const std::size_t frame_count = frames.size();
  if (pipe_sender_.try_send_now(frames) != async::SendStatus::Sent) return false;
  note_multipart(frame_count);
  return true;
}

void ScaConnectionIface::note_multipart(std::size_t frame_count) const {
  TARNEL_TRACE("ScaConnectionIface sending multipart via data pipe.")
      .with("sca_handle", sca_handle_id_, "pipe_id", pipe_write_id_to_sca_)
      .with("num_msgs", frame_count);
}

Duration ScaConnectionIface::push_limit() const { return sndtimeo_.value_or(default_push_limit); }

// On failure the frames are lost with the send, since nothing keeps it for a `take_back()`.
Task<Result<>> ScaConnectionIface::push(Frames frames) {
  co_return outcome_of(co_await async::timeout(push_limit(), pipe_sender_.send(std::move(frames))));
}

Task<Result<>> ScaConnectionIface::close_connection() {
  TARNEL_DEBUG("ScaConnectionIface: Sending Stop command to SCA {}.", sca_handle_id_);
  const bool sent = co_await sca_stop_mailbox_.send(Stop());
  if (sent) co_return {};
  // Only the session's end closes its mailbox. Relaxed: what matters is that the task that failed
  // to close sees it.
  has_ended_.store(true, std::memory_order_relaxed);
  co_return fail(ZmqError::Internal,
                 fmt::format("Failed to send Stop to SCA {}: channel closed", sca_handle_id_));
}

/// The session lets go of its mailbox when it ends, and a close that finds it gone says so at once.
bool ScaConnectionIface::has_ended() const {
  // Either sign is enough: a failed close sets the flag for good, and an abandoned mailbox shows
  // the end before a close has been tried.
  return has_ended_.load(std::memory_order_relaxed) || sca_stop_mailbox_.is_abandoned();
}

}  // namespace tarnel
