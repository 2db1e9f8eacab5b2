#pragma once

#include <atomic>

#include "socket/connection_iface.hpp"

namespace tarnel {

/// A socket's handle on one session. A send that finds no room in time fails with
/// `ResourceLimitReached`; without a send time-out it waits 30 seconds.
class ScaConnectionIface final : public ISocketConnection {
 public:
  ScaConnectionIface(MailboxSender sca_stop_mailbox, Handle sca_handle_id, PipeSender pipe_sender,
                     PipeId pipe_write_id_to_sca, TimeLimit sndtimeo);

  std::string fmt() const override;
  Task<Result<>> send_message(Msg msg) override;
  Task<Result<>> send_multipart(Frames frames) override;
  Task<std::expected<void, Unsent>> send_or_return(Frames frames) override;
  bool try_send_now(Frames& frames) override;

  /// Whatever the pipe still holds is lost with the session. Fails only if the session has ended.
  Task<Result<>> close_connection() override;
  bool has_ended() const override;

  Handle get_connection_id() const override { return sca_handle_id_; }

 private:
  Task<Result<>> push(Frames frames);
  void note_multipart(std::size_t frame_count) const;
  Duration push_limit() const;

  MailboxSender sca_stop_mailbox_;
  Handle sca_handle_id_;
  PipeSender pipe_sender_;
  PipeId pipe_write_id_to_sca_;
  TimeLimit sndtimeo_;
  std::atomic<bool> has_ended_ = false;
};

}  // namespace tarnel
