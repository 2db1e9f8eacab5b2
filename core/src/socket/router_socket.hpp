#pragma once

#include <optional>
#include <string>

#include "async/locks.hpp"
#include "async/sharded_map.hpp"
#include "socket/patterns/pipe_coordinator.hpp"
#include "socket/patterns/router.hpp"
#include "socket/receiving_socket.hpp"

namespace tarnel {

/// A message received, as its application will see it: the frame that names its sender, with
/// MORE, and then the frames that it brought.
struct RoutedMessage {
  Frames frames;
};

/// Addresses peers by identity: the first frame of a message sent names its receiver, and the first
/// frame of a message received names its sender. A peer without an identity of its own goes by
/// "pipe:" and a number.
///
/// What cannot be routed is dropped with success, unless ROUTER_MANDATORY is on. The caller sets
/// MORE on the payload frames.
class RouterSocket final : public ReceivingSocket<RoutedMessage> {
 public:
  using ReceivingSocket::ReceivingSocket;

  /// Always puts the identity and the delimiter on the wire, whatever the peer's type.
  Task<Result<>> send(Msg msg) override;
  Task<Result<>> send_multipart(Frames frames) override;

  Task<Result<>> set_pattern_option(std::int32_t option, std::string value) override;
  Task<Result<std::string>> get_pattern_option(std::int32_t option) override;
  Task<Result<bool>> process_command(Command command) override;
  Task<> pipe_attached(PipeId pipe_read_id, PipeId pipe_write_id,
                       std::optional<Blob> peer_identity) override;
  Task<> update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) override;
  Task<> pipe_detached(PipeId pipe_read_id) override;

 private:
  /// Whether a peer's messages begin with an empty frame.
  enum class Delimiter : std::uint8_t { Expected, Optional, Never };

  struct Origin {
    Blob identity;
    Delimiter delimiter = Delimiter::Optional;
  };

  struct Route {
    router::PeerInfo info;
    std::shared_ptr<ISocketConnection> connection;
  };

  /// The message that `send` is collecting. It holds its peer's permit until it is sent.
  struct ActiveFragmentedSend {
    PeerRef target;
    async::OwnedPermit permit;
    Frames frames;
    std::size_t held = 1;  ///< The application's frames, the identity among them.
  };

  struct SendState {
    std::optional<ActiveFragmentedSend> active;
    bool is_dropping = false;  ///< The rest of the current message is discarded.
  };

  struct RoutingTexts {
    std::string_view unknown_peer;  ///< Takes the identity.
    std::string_view connection_gone;
  };

  Result<std::optional<RoutedMessage>> process_incoming_zmtp_message(PipeId pipe_read_id,
                                                                     Frames frames) override;
  /// Looks up the pipe's peer once for all the messages.
  Result<> process_incoming_messages(PipeId pipe_read_id, std::span<Frames> messages,
                                     std::vector<RoutedMessage>& items) override;
  Frames transform_qitem_to_app_frames(RoutedMessage message) override;

  Result<Route> find_route(const Blob& identity, const RoutingTexts& texts);
  Task<Result<>> send_identity_frame(SendState& state, Msg frame);
  Task<Result<>> send_payload_frame(SendState& state, Msg frame);
  Result<> undeliverable(ZmqError error, std::string_view if_closed = {}) const;
  Result<> drop_rest(SendState& state, ZmqError error) const;

  bool belongs_to_another(const Blob& identity, const router::PeerInfo& newcomer) const;
  void reclaim_placeholder(PipeId pipe_read_id);

  RouterMap router_map_;
  async::ShardedMap<PipeId, Origin> identity_by_pipe_;
  async::Mutex<SendState> current_send_target_;
  WritePipeCoordinator pipe_send_coordinator_{core_->closing};
  FramingTable framing_table_{router_auto_encode, router_auto_decode};
};

}  // namespace tarnel
