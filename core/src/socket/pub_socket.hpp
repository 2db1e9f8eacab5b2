#pragma once

#include "socket/pattern_socket.hpp"
#include "socket/patterns/distributor.hpp"
#include "socket/patterns/message_assembly.hpp"

namespace tarnel {

/// Sends every message to every peer, waiting for a slow one. It discards what peers send, their
/// subscriptions included. While it runs, every send succeeds.
class PubSocket final : public PatternSocket {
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
  void drop_failed_peers(const std::vector<Distributor::Failure>& failures, std::string_view event);

  Distributor distributor_;
  SendFramesBuffer unfinished_;
};

}  // namespace tarnel
