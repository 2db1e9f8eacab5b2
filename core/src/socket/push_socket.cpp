#include "socket/push_socket.hpp"

#include "log/log.hpp"
#include "socket/patterns/sending.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::push_socket";

constexpr std::string_view cannot_receive = "PUSH sockets cannot receive messages";

constexpr ChoiceWording frame_wording{
    "Socket terminated", [](Handle handle, const Peer& peer) {
      TARNEL_WARN("PUSH send: Stale URI found in LoadBalancer. Removing.")
          .with("handle", handle, "uri", peer.uri);
    }};

constexpr ChoiceWording multipart_wording{"Socket terminated while waiting for peer"};

}  // namespace

Task<Result<>> PushSocket::send(Msg msg) {
  if (!core_->is_running()) co_return fail(ZmqError::ResourceLimitReached);
  auto message = unfinished_.add(std::move(msg));
  TARNEL_CO_TRY(message);
  if (!*message) co_return {};
  const auto chosen = co_await choose_peer(*core_, load_balancer_, frame_wording);
  TARNEL_CO_TRY(chosen);
  const auto sent = co_await send_collected(*chosen->connection, std::move(**message));
  if (!sent) co_return fail(on_send_failed(*chosen->peer, sent.error()));
  co_return {};
}

ZmqError PushSocket::on_send_failed(const Peer& peer, const ZmqError& error) {
  if (is_busy(error)) {
    TARNEL_TRACE("PUSH send: HWM reached or timeout on specific connection. Propagating error.")
        .with("handle", handle_, "uri", peer.uri, "error", error);
    return error;
  }
  load_balancer_.remove_connection(peer);
  if (error.is(ZmqError::ConnectionClosed)) {
    TARNEL_WARN("PUSH send: Connection closed by peer or transport for URI. Removing from LB.")
        .with("handle", handle_, "uri", peer.uri);
    return {ZmqError::HostUnreachable, "Peer connection closed during send"};
  }
  TARNEL_ERROR("PUSH send: Unexpected error on connection_iface.send_message. Removing from LB.")
      .with("handle", handle_, "uri", peer.uri, "error", error);
  return error;
}

Task<Result<>> PushSocket::send_multipart(Frames frames) {
  if (!core_->is_running()) co_return fail(ZmqError::ResourceLimitReached);
  if (frames.empty()) co_return {};
  normalize_more_flags(frames);
  const auto chosen = co_await choose_peer(*core_, load_balancer_, multipart_wording);
  TARNEL_CO_TRY(chosen);
  auto sent = co_await chosen->connection->send_multipart(std::move(frames));
  if (sent || !sent.error().is(ZmqError::ConnectionClosed)) co_return sent;
  load_balancer_.remove_connection(*chosen->peer);
  co_return fail(ZmqError::HostUnreachable, "PUSH: Peer connection closed during multipart send");
}

Task<Result<Msg>> PushSocket::recv() {
  co_return fail(ZmqError::UnsupportedFeature, cannot_receive);
}

Task<Result<Frames>> PushSocket::recv_multipart() {
  co_return fail(ZmqError::UnsupportedFeature, cannot_receive);
}

Task<Result<>> PushSocket::handle_pipe_event(PipeId pipe_read_id, Command event) {
  // Each frame that a peer sends is unexpected. An in-process peer that closes is not.
  std::size_t unexpected = 1;
  if (const auto* received = std::get_if<PipeMessageReceived>(&event)) {
    unexpected = 0;
    for (const Frames& message : received->messages) unexpected += message.size();
  }
  const bool is_farewell = std::holds_alternative<PipeClosedByPeer>(event);
  for (std::size_t i = 0; i < unexpected; ++i) {
    TARNEL_LOG(is_farewell ? log::Level::Debug : log::Level::Warn,
               "PUSH socket received unexpected pipe event: {}", debug(variant_name(event)))
        .with("handle", handle_, "pipe_id", pipe_read_id);
  }
  co_return {};
}

Task<> PushSocket::pipe_attached(PipeId pipe_read_id, PipeId /*pipe_write_id*/,
                                 std::optional<Blob> /*peer_identity*/) {
  const PeerRef peer = remember_peer(pipe_read_id);
  if (!peer) {
    TARNEL_WARN(
        "PUSH pipe_attached: Could not find endpoint_uri for pipe_read_id. Cannot add to "
        "LoadBalancer.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
    co_return;
  }
  TARNEL_DEBUG("PUSH attaching connection")
      .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
  load_balancer_.add_connection(peer);
}

Task<> PushSocket::update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) {
  return ignore_identity(
      log_target,
      "update_peer_identity called, but PUSH socket does not use peer identities. Ignoring.",
      pipe_read_id, std::move(identity));
}

Task<> PushSocket::pipe_detached(PipeId pipe_read_id) {
  TARNEL_DEBUG("PUSH detaching connection identified by pipe_read_id")
      .with("handle", handle_, "pipe_read_id", pipe_read_id);
  const PeerRef peer = forget_peer(pipe_read_id);
  if (!peer) {
    TARNEL_WARN(
        "PUSH detach: Endpoint URI not found for pipe_read_id. LoadBalancer may not be updated.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
    co_return;
  }
  load_balancer_.remove_connection(*peer);
  TARNEL_TRACE("PUSH removed detached connection from load balancer")
      .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
}

}  // namespace tarnel
