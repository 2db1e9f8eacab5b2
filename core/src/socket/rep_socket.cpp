#include "socket/rep_socket.hpp"

#include <algorithm>
#include <iterator>

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::rep_socket";

}  // namespace

template <class T>
Task<Result<T>> RepSocket::in_turn(Task<Result<T>> receive) {
  TARNEL_CO_TRY(check_running());
  const auto turn = receive_turn_.try_acquire();
  if (!turn || current_request_.lock()->has_value()) {
    co_return fail(ZmqError::InvalidState, "REP socket must call send() before receiving again");
  }
  co_return co_await receive;
}

Task<Result<Msg>> RepSocket::recv() { return in_turn(ReceivingSocket::recv()); }

Task<Result<Frames>> RepSocket::recv_multipart() {
  return in_turn(ReceivingSocket::recv_multipart());
}

Frames RepSocket::transform_qitem_to_app_frames(rep_socket::Request request) {
  *current_request_.lock() = std::move(request.requester);
  return std::move(request.frames);
}

Task<Result<>> RepSocket::send(Msg msg) { return send_multipart(frames_of(std::move(msg))); }

Task<Result<>> RepSocket::send_multipart(Frames frames) {
  TARNEL_CO_TRY(check_running());
  orchestrator_.reset_recv_message_buffer();
  auto request = std::exchange(*current_request_.lock(), std::nullopt);
  if (!request) {
    co_return fail(ZmqError::InvalidState,
                   "REP socket must recv() a request before sending a reply");
  }
  const std::string& uri = request->source->uri;
  const auto connection = core_->connection_to(*request->source);
  if (!connection) {
    TARNEL_ERROR("REP send_multipart: ISocketConnection not found. Peer likely disconnected.")
        .with("handle", handle_, "uri", uri);
    co_return fail(ZmqError::HostUnreachable, "Peer disconnected before reply could be sent");
  }

  if (frames.empty()) frames.emplace_back();
  Frames reply = std::move(request->routing_envelope);
  std::ranges::move(frames, std::back_inserter(reply));
  normalize_more_flags(reply);
  auto sent = co_await connection->send_multipart(std::move(reply));
  if (sent) {
    TARNEL_TRACE("REP send_multipart: Sent complete reply.").with("handle", handle_, "uri", uri);
  } else {
    TARNEL_WARN("REP send_multipart: Send failed.")
        .with("handle", handle_, "uri", uri, "error", sent.error());
  }
  co_return sent;
}

Result<std::optional<rep_socket::Request>> RepSocket::process_incoming_zmtp_message(
    PipeId pipe_read_id, Frames frames) {
  PeerRef source = find_peer(pipe_read_id);
  if (!source) return fail(ZmqError::Internal, "REP: Endpoint URI lookup failed for request");
  const auto delimiter = std::ranges::find_if(frames, &Msg::empty);
  const auto body = delimiter == frames.end() ? frames.begin() : delimiter + 1;
  Frames envelope(std::move_iterator(frames.begin()), std::move_iterator{body});
  frames.erase(frames.begin(), body);
  return rep_socket::Request{{std::move(source), std::move(envelope)}, std::move(frames)};
}

Task<Result<bool>> RepSocket::process_command(Command command) {
  co_return close_queue_on_stop(command);
}

Task<> RepSocket::pipe_attached(PipeId pipe_read_id, PipeId /*pipe_write_id*/,
                                std::optional<Blob> /*peer_identity*/) {
  if (const PeerRef peer = remember_peer(pipe_read_id)) {
    TARNEL_DEBUG("REP attaching pipe")
        .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
  } else {
    TARNEL_WARN("REP pipe_attached: Endpoint URI not found for pipe. Map not updated.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
  }
  co_return;
}

Task<> RepSocket::update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) {
  return ignore_identity(log_target,
                         "update_peer_identity called, but REP socket does not use peer identities "
                         "beyond routing. Ignoring for main state.",
                         pipe_read_id, std::move(identity));
}

Task<> RepSocket::pipe_detached(PipeId pipe_read_id) {
  TARNEL_DEBUG("REP detaching pipe").with("handle", handle_, "pipe_read_id", pipe_read_id);
  forget_peer(pipe_read_id);
  auto request = current_request_.lock();
  if (!*request || (*request)->source->pipe_read_id != pipe_read_id) co_return;
  TARNEL_WARN("Peer disconnected while REP socket held its request. Resetting REP state.")
      .with("handle", handle_, "pipe_id", pipe_read_id);
  request->reset();
}

}  // namespace tarnel
