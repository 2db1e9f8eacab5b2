#pragma once

#include "socket/pattern_socket.hpp"
#include "socket/patterns/load_balancer.hpp"
#include "socket/patterns/message_assembly.hpp"

namespace tarnel {

/// Sends each message to one peer, in round robin, and never receives. A message gets one attempt:
/// if its peer refuses it, it is lost.
class PushSocket final : public PatternSocket {
 public:
  using PatternSocket::PatternSocket;

  Task<Result<>> send(Msg msg) override;
  Task<Result<Msg>> recv() override;
  Task<Result<>> send_multipart(Frames frames) override;
  Task<Result<Frames>> recv_multipart() override;

  Task<Result<>> handle_pipe_event(PipeId pipe_read_id, Command event) override;
  Task<> pipe_attached(PipeId pipe_read_id, PipeId pipe_write_id,
                       std::optional<Blob> peer_identity) override;
  Task<> update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) override;
  Task<> pipe_detached(PipeId pipe_read_id) override;

 private:
  ZmqError on_send_failed(const Peer& peer, const ZmqError& error);

  LoadBalancer load_balancer_;
  SendFramesBuffer unfinished_;
};

}  // namespace tarnel
