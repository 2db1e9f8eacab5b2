// A ROUTER's sending side.

#include "socket/router_socket.hpp"

namespace tarnel {

// Resolves an identity in two steps, first to a peer and then to its live connection, and fails
// with HostUnreachable at either. Callers pass that error through `undeliverable` or `drop_rest`,
// which decide whether the application hears of it.
Result<RouterSocket::Route> RouterSocket::find_route(const Blob& identity,
                                                     const RoutingTexts& texts) {
  auto info = router_map_.get_peer_info_for_identity(identity);
  if (!info) {
    return fail(ZmqError::HostUnreachable, fmt::format(fmt::runtime(texts.unknown_peer), identity));
  }
  auto connection = core_->connection_to(*info->peer);
  if (connection) return Route{std::move(*info), std::move(connection)};
  // The entry led to a connection that is gone, so it is removed here instead of waiting for the
  // pipe to detach.
  router_map_.remove_peer_by_identity(identity, *info->peer);
  return fail(ZmqError::HostUnreachable, texts.connection_gone);
}

/// What the caller is told of a message that did not reach its peer's pipe.
Result<> RouterSocket::undeliverable(ZmqError error, std::string_view if_closed) const {
  if (!core_->hot_options().router_mandatory()) return {};
  // With ROUTER_MANDATORY on, a connection that closes during the send looks to the caller like a
  // peer that was not there. Other errors keep their own code.
  if (error.is(ZmqError::ConnectionClosed)) return fail(ZmqError::HostUnreachable, if_closed);
  return fail(std::move(error));
}

/// A caller who is told nothing goes on with the message, so its other frames are discarded.
Result<> RouterSocket::drop_rest(SendState& state, ZmqError error) const {
  Result<> answer = undeliverable(std::move(error));
  // When the error is returned instead, nothing is discarded and the caller's next frame is read
  // as a new identity.
  state.is_dropping = answer.has_value();
  return answer;
}

Task<Result<>> RouterSocket::send_multipart(Frames frames) {
  TARNEL_CO_TRY(check_running());
  if (frames.empty()) {
    co_return fail(ZmqError::InvalidMessage,
                   "ROUTER send_multipart requires at least an identity frame.");
  }
  Msg identity = std::move(frames.front());
  frames.erase(frames.begin());
  if (identity.empty()) {
    co_return fail(ZmqError::InvalidMessage,
                   "ROUTER send_multipart: Identity frame cannot be empty");
  }
  const auto route =
      find_route(Blob(identity.bytes()), {"Peer with identity {} not found (ROUTER_MANDATORY)",
                                          "Peer connection for identity disappeared before send"});
  if (!route) co_return undeliverable(route.error());

  // The permit lives until this coroutine ends and so covers the write below. A message that
  // `send` is collecting for the same peer holds its permit too, so this call may have to wait for
  // it.
  const auto permit = co_await pipe_send_coordinator_.acquire_send_permit(
      route->info.peer->pipe_read_id, core_->hot_options().sndtimeo());
  if (!permit) {
    // With ROUTER_MANDATORY on, this returns the permit's own error. With it off, `undeliverable`
    // reports success and the next line fails the call, so a missing permit is reported in both
    // modes.
    TARNEL_CO_TRY(undeliverable(permit.error()));
    co_return fail(ZmqError::Internal, "Send dropped due to permit error (non-mandatory)");
  }
  Frames wire = route->info.strategy->prepare_wire_frames(std::move(identity), std::move(frames),
                                                          framing_table_);
  // The caller may have left MORE on the last payload frame, which would leave the message open on
  // the wire.
  if (!wire.empty()) wire.back().set_more(false);
  const auto sent = co_await route->connection->send_multipart(std::move(wire));
  if (!sent) co_return undeliverable(sent.error(), "Peer disconnected during multipart send");
  co_return {};
}

Task<Result<>> RouterSocket::send(Msg msg) {
  TARNEL_CO_TRY(check_running());
  // The lock is held until the frame is dealt with, even across a wait for a permit or a write, so
  // overlapping calls change the shared message one at a time.
  const auto state = co_await current_send_target_.lock();
  if (state->is_dropping) {
    // If the identity A was dropped, "x" with MORE keeps the state and "y" without it clears it,
    // so the frame after "y" is an identity again.
    state->is_dropping = msg.is_more();
    co_return {};
  }
  if (state->active) co_return co_await send_payload_frame(*state, std::move(msg));
  co_return co_await send_identity_frame(*state, std::move(msg));
}

Task<Result<>> RouterSocket::send_identity_frame(SendState& state, Msg frame) {
  if (!frame.is_more()) {
    co_return fail(ZmqError::InvalidMessage,
                   "ROUTER send: First frame (identity) must have MORE flag set by application");
  }
  if (frame.empty()) {
    co_return fail(ZmqError::InvalidMessage, "ROUTER send: Identity frame cannot be empty");
  }
  const auto route = find_route(Blob(frame.bytes()), {"Peer {} not found (ROUTER_MANDATORY)",
                                                      "Peer connection for identity disappeared"});
  if (!route) co_return drop_rest(state, route.error());

  const PeerRef& target = route->info.peer;
  auto permit = co_await pipe_send_coordinator_.acquire_send_permit(
      target->pipe_read_id, core_->hot_options().sndtimeo());
  // A failure here is reported in both modes and changes no state, so the next frame is read as an
  // identity.
  TARNEL_CO_TRY(permit);
  Frames envelope = frames_of(std::move(frame));
  if (framing_table_.is_auto()) envelope.push_back(delimiter_frame(true));
  // Nothing is written yet. `held` starts at 1 although the envelope may have two frames, because
  // the delimiter is not the application's.
  state.active = ActiveFragmentedSend{target, std::move(*permit), std::move(envelope)};
  co_return {};
}

Task<Result<>> RouterSocket::send_payload_frame(SendState& state, Msg frame) {
  // Taking the message out first means that an early return discards it and gives back its permit.
  // Only the path for a further frame puts it back.
  ActiveFragmentedSend message = *std::exchange(state.active, std::nullopt);
  const bool is_last = !frame.is_more();
  const auto connection = core_->connection_to(*message.target);
  if (!connection) {
    const ZmqError gone(ZmqError::HostUnreachable, "Peer for fragmented send disappeared");
    // After the last frame there is no rest to drop; setting `is_dropping` then would swallow the
    // next message's identity.
    co_return is_last ? undeliverable(gone) : drop_rest(state, gone);
  }
  // A refused frame ends the whole message in both modes, and the next frame starts a new one.
  TARNEL_CO_TRY(may_hold(message.held, frame));
  message.frames.push_back(std::move(frame));
  ++message.held;
  if (!is_last) {
    state.active = std::move(message);
    co_return {};
  }
  // `message` still owns the permit, which is therefore held until the write has finished.
  const auto sent = co_await connection->send_multipart(std::move(message.frames));
  if (!sent) co_return undeliverable(sent.error(), "Peer disconnected during payload send");
  co_return {};
}

}  // namespace tarnel
