#pragma once

#include "socket/receiving_socket.hpp"

namespace tarnel {

/// Receives every message of every peer, unchanged, and never sends.
class PullSocket final : public ReceivingSocket<Frames> {
 public:
  using ReceivingSocket::ReceivingSocket;

  Task<Result<>> send(Msg msg) override;
  Task<Result<>> send_multipart(Frames frames) override;

  Task<> pipe_attached(PipeId pipe_read_id, PipeId pipe_write_id,
                       std::optional<Blob> peer_identity) override;
  Task<> update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) override;
  Task<> pipe_detached(PipeId pipe_read_id) override;

 private:
  Result<std::optional<Frames>> process_incoming_zmtp_message(PipeId pipe_read_id,
                                                              Frames frames) override;
};

}  // namespace tarnel
