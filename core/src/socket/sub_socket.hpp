#pragma once

#include "socket/patterns/trie.hpp"
#include "socket/receiving_socket.hpp"

namespace tarnel {

/// Receives the messages whose first frame begins with a subscribed topic. It filters them itself,
/// and also tells every peer of its subscriptions.
class SubSocket final : public ReceivingSocket<Frames> {
 public:
  using ReceivingSocket::ReceivingSocket;

  Task<Result<>> send(Msg msg) override;
  Task<Result<>> send_multipart(Frames frames) override;

  /// `SUBSCRIBE` and `UNSUBSCRIBE` run on the caller's task and wait for the slowest peer.
  Task<Result<>> set_option(std::int32_t option, std::string value) override;
  Task<Result<>> set_pattern_option(std::int32_t option, std::string topic) override;

  Task<> pipe_attached(PipeId pipe_read_id, PipeId pipe_write_id,
                       std::optional<Blob> peer_identity) override;
  Task<> update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) override;
  Task<> pipe_detached(PipeId pipe_read_id) override;

 private:
  Result<std::optional<Frames>> process_incoming_zmtp_message(PipeId pipe_read_id,
                                                              Frames frames) override;

  Task<> replay_subscriptions(PeerRef peer);
  Task<> send_subscription_command_to_all(std::string topic, bool subscribe);
  Task<> send_subscription_command_to_uri(PeerRef peer, Msg message);
  Task<Result<>> send_subscription_command_via_iface(const Peer& peer,
                                                     ISocketConnection& connection, Msg message);

  SubscriptionTrie subscriptions_;
};

}  // namespace tarnel
