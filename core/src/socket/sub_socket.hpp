#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/latch.hpp"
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

  /// `SUBSCRIBE` and `UNSUBSCRIBE` run on the caller's task and wait for the slowest peer, whose
  /// replay, if it has one under way, goes first.
  Task<Result<>> set_option(std::int32_t option, std::string value) override;
  Task<Result<>> set_pattern_option(std::int32_t option, std::string topic) override;

  /// Returns at once. The peer gets every current subscription once, in the trie's order, before
  /// any later subscription message.
  Task<> pipe_attached(PipeId pipe_read_id, PipeId pipe_write_id,
                       std::optional<Blob> peer_identity) override;
  Task<> update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) override;
  Task<> pipe_detached(PipeId pipe_read_id) override;

 private:
  Result<std::optional<Frames>> process_incoming_zmtp_message(PipeId pipe_read_id,
                                                              Frames frames) override;

  class ReplayEnd;

  /// Starts the replay of the current subscriptions to a peer that has just attached.
  void start_replay(PeerRef peer, ReplayEnd end);

  /// Sends each topic in turn, on a task of its own, so that a peer that does not read holds up
  /// nobody else. It ends at the first send that fails, as every send does once the socket
  /// closes, and `end` marks its end however it comes.
  static Task<> replay_subscriptions(Handle handle, PeerRef peer,
                                     std::shared_ptr<ISocketConnection> connection,
                                     std::vector<std::string> topics, ReplayEnd end);

  Task<> send_subscription_command_to_all(std::string topic, bool subscribe);
  Task<> send_subscription_command_to_uri(PeerRef peer, Msg message);
  static Task<Result<>> send_subscription_command_via_iface(Handle handle, const Peer& peer,
                                                            ISocketConnection& connection,
                                                            Msg message);

  /// Null if the pipe is not attached.
  std::shared_ptr<async::Latch> replay_to(PipeId pipe_read_id) const;

  SubscriptionTrie subscriptions_;
  /// By the peer's pipe, what is set once its replay has ended. Its later subscription messages
  /// wait for that, so the peer gets its replay first.
  Guarded<std::unordered_map<PipeId, std::shared_ptr<async::Latch>>> replays_;
};

}  // namespace tarnel
