#include "socket/pub_socket.hpp"

#include "log/log.hpp"
#include "log/utf8.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::pub_socket";

constexpr std::string_view cannot_receive = "PUB sockets cannot receive messages";

std::string payload_preview(const Msg& msg) {
  constexpr std::size_t preview_size = 20;
  return msg.data() ? utf8_lossy(msg.view().substr(0, preview_size)) : "<empty_payload>";
}

}  // namespace

Task<Result<>> PubSocket::send(Msg msg) {
  TARNEL_CO_TRY(check_running());
  TARNEL_DEBUG("PubSocket::send preparing to distribute message")
      .with("handle", handle_, "msg_size", msg.size(), "msg_payload_preview", payload_preview(msg));
  auto message = unfinished_.add(std::move(msg));
  TARNEL_CO_TRY(message);
  if (!*message) co_return {};
  const auto failures = co_await distributor_.send_to_all(*core_, std::move(**message));
  drop_failed_peers(failures, "PUB removing disconnected/errored peer URI found during send");
  co_return {};
}

Task<Result<>> PubSocket::send_multipart(Frames frames) {
  TARNEL_CO_TRY(check_running());
  if (frames.empty()) {
    TARNEL_WARN("PUB send_multipart called with empty frames vector. Doing nothing.")
        .with("handle", handle_);
    co_return {};
  }
  normalize_more_flags(frames);
  const auto failures = co_await distributor_.send_to_all_multipart(*core_, std::move(frames));
  drop_failed_peers(failures,
                    "PUB send_multipart: Removing disconnected/errored peer URI from distributor.");
  co_return {};
}

void PubSocket::drop_failed_peers(const std::vector<Distributor::Failure>& failures,
                                  std::string_view event) {
  for (const auto& [peer, error] : failures) {
    TARNEL_DEBUG("{}", event).with("handle", handle_, "uri", peer->uri, "error", error);
    distributor_.remove_peer_uri(*peer);
  }
}

Task<Result<Msg>> PubSocket::recv() { co_return fail(ZmqError::InvalidState, cannot_receive); }

Task<Result<Frames>> PubSocket::recv_multipart() {
  co_return fail(ZmqError::UnsupportedFeature, cannot_receive);
}

Task<Result<>> PubSocket::handle_pipe_event(PipeId /*pipe_read_id*/, Command /*event*/) {
  co_return {};
}

Task<> PubSocket::pipe_attached(PipeId pipe_read_id, PipeId /*pipe_write_id*/,
                                std::optional<Blob> /*peer_identity*/) {
  const PeerRef peer = remember_peer(pipe_read_id);
  if (!peer) {
    TARNEL_WARN(
        "PUB pipe_attached: Could not find endpoint_uri for pipe_read_id. Distributor not updated.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
    co_return;
  }
  TARNEL_DEBUG("PUB attaching connection")
      .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
  distributor_.add_peer_uri(peer);
}

Task<> PubSocket::update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) {
  return ignore_identity(
      log_target,
      "update_peer_identity called, but PUB socket does not use peer identities. Ignoring.",
      pipe_read_id, std::move(identity));
}

Task<> PubSocket::pipe_detached(PipeId pipe_read_id) {
  TARNEL_DEBUG("PUB detaching connection").with("handle", handle_, "pipe_read_id", pipe_read_id);
  const PeerRef peer = forget_peer(pipe_read_id);
  if (!peer) {
    TARNEL_WARN(
        "PUB detach: Endpoint URI not found for read ID in local map. Distributor may not be "
        "updated.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
    co_return;
  }
  distributor_.remove_peer_uri(*peer);
  TARNEL_TRACE("PUB removed detached connection from distributor")
      .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
}

}  // namespace tarnel
