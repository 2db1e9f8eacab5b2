#include "socket/pull_socket.hpp"

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::pull_socket";

}  // namespace

Task<Result<>> PullSocket::send(Msg /*msg*/) { return send_multipart({}); }

Task<Result<>> PullSocket::send_multipart(Frames /*frames*/) {
  co_return fail(ZmqError::InvalidState, "PULL sockets cannot send messages");
}

Result<std::optional<Frames>> PullSocket::process_incoming_zmtp_message(PipeId pipe_read_id,
                                                                        Frames frames) {
  TARNEL_TRACE("PULL handle_pipe_event: Complete message assembled, pushing to orchestrator.")
      .with("handle", handle_, "pipe_id", pipe_read_id, "num_frames", frames.size());
  return frames;
}

Task<> PullSocket::pipe_attached(PipeId pipe_read_id, PipeId /*pipe_write_id*/,
                                 std::optional<Blob> /*peer_identity*/) {
  TARNEL_DEBUG("PULL attaching pipe").with("handle", handle_, "pipe_read_id", pipe_read_id);
  co_return;
}

Task<> PullSocket::update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) {
  return ignore_identity(log_target, "update_peer_identity called, PULL socket ignores it.",
                         pipe_read_id, std::move(identity));
}

Task<> PullSocket::pipe_detached(PipeId pipe_read_id) {
  TARNEL_DEBUG("PULL detaching pipe").with("handle", handle_, "pipe_read_id", pipe_read_id);
  co_return;
}

}  // namespace tarnel
