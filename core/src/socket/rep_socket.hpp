#pragma once

#include "socket/receiving_socket.hpp"

namespace tarnel {
namespace rep_socket {

/// Where a reply must go.
struct PeerInfo {
  PeerRef source;
  /// The request's frames up to and including its first empty one; none if it has no such frame.
  Frames routing_envelope;
};

struct Request {
  PeerInfo requester;
  Frames frames;
};

}  // namespace rep_socket

/// Receives a request from any peer and sends one reply back to it, strictly in turn. A receive
/// that overlaps another is refused like one that comes before the reply.
class RepSocket final : public ReceivingSocket<rep_socket::Request> {
 public:
  using ReceivingSocket::ReceivingSocket;

  /// Sends a complete reply of one frame, whatever its flags.
  Task<Result<>> send(Msg msg) override;
  Task<Result<Msg>> recv() override;
  Task<Result<>> send_multipart(Frames frames) override;
  Task<Result<Frames>> recv_multipart() override;

  Task<Result<bool>> process_command(Command command) override;
  Task<> pipe_attached(PipeId pipe_read_id, PipeId pipe_write_id,
                       std::optional<Blob> peer_identity) override;
  Task<> update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) override;
  Task<> pipe_detached(PipeId pipe_read_id) override;

 private:
  Result<std::optional<rep_socket::Request>> process_incoming_zmtp_message(PipeId pipe_read_id,
                                                                           Frames frames) override;
  Frames transform_qitem_to_app_frames(rep_socket::Request request) override;

  template <class T>
  Task<Result<T>> in_turn(Task<Result<T>> receive);

  async::Semaphore receive_turn_{1};
  Guarded<std::optional<rep_socket::PeerInfo>> current_request_;
};

}  // namespace tarnel
