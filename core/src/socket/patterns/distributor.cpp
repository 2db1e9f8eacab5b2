#include "socket/patterns/distributor.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "socket/patterns/sending.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::patterns::distributor";

struct FanOut {
  Task<Result<>> (*send)(ISocketConnection&, const Frames&);
  std::string_view stale_event;
  std::string_view stale_error;
  std::string_view sent;
  std::string_view busy;
  std::string_view disconnected;
  std::string_view failed;
};

constexpr FanOut by_frame{
    [](ISocketConnection& connection, const Frames& frames) {
      return send_collected(connection, frames);
    },
    "Distributor: ISocketConnection not found for URI. Stale URI?",
    "Distributor found stale URI",
    "Distributor: send_message successful for URI.",
    "PUB (Distributor) dropping message due to HWM/Timeout for URI",
    "PUB (Distributor) peer disconnected during send to URI",
    "PUB (Distributor) send to URI encountered unexpected error",
};

constexpr FanOut multipart{
    [](ISocketConnection& connection, const Frames& frames) {
      return connection.send_multipart(frames);
    },
    "Distributor: ISocketConnection not found for URI during send_multipart. Stale URI?",
    "Distributor found stale URI for multipart send",
    "Distributor: send_multipart successful for URI.",
    "PUB (Distributor) send_multipart dropping message due to HWM/Timeout for URI",
    "PUB (Distributor) send_multipart: peer disconnected during send to URI",
    "PUB (Distributor) send_multipart to URI encountered unexpected error",
};

/// Logs what became of one send. False if the peer is to be dropped.
bool is_peer_kept(const FanOut& kind, Handle handle, const Peer& peer, const Result<>& sent) {
  if (sent || is_busy(sent.error())) {
    TARNEL_TRACE("{}", sent ? kind.sent : kind.busy).with("handle", handle, "uri", peer.uri);
    return true;
  }
  if (sent.error().is(ZmqError::ConnectionClosed)) {
    TARNEL_DEBUG("{}", kind.disconnected).with("handle", handle, "uri", peer.uri);
  } else {
    TARNEL_ERROR("{}", kind.failed).with("handle", handle, "uri", peer.uri, "error", sent.error());
  }
  return false;
}

Task<std::vector<Distributor::Failure>> fan_out(const FanOut& kind, const SocketCore& core,
                                                Distributor::Peers peers, Frames frames) {
  std::vector<Distributor::Failure> failures;
  for (const PeerRef& peer : *peers) {
    const auto connection = core.connection_to(*peer);
    if (!connection) {
      TARNEL_WARN("{}", kind.stale_event).with("handle", core.handle, "uri", peer->uri);
      failures.push_back({peer, {ZmqError::Internal, kind.stale_error}});
      continue;
    }
    const auto sent = co_await kind.send(*connection, frames);
    if (!is_peer_kept(kind, core.handle, *peer, sent)) failures.push_back({peer, sent.error()});
  }
  co_return failures;
}

}  // namespace

void Distributor::add_peer_uri(const PeerRef& peer) {
  auto peers = peer_uris_.lock();
  auto changed = **peers;
  if (std::ranges::count(changed, peer->pipe_read_id, &Peer::pipe_read_id) != 0) return;
  changed.push_back(peer);
  *peers = std::make_shared<const std::vector<PeerRef>>(std::move(changed));
  TARNEL_TRACE("Distributor added peer URI").with("uri", peer->uri);
}

void Distributor::remove_peer_uri(const Peer& peer) {
  auto peers = peer_uris_.lock();
  auto changed = **peers;
  const auto is_it = [&](const PeerRef& other) { return other->pipe_read_id == peer.pipe_read_id; };
  if (std::erase_if(changed, is_it) == 0) return;
  *peers = std::make_shared<const std::vector<PeerRef>>(std::move(changed));
  TARNEL_TRACE("Distributor removed peer URI").with("uri", peer.uri);
}

Task<std::vector<Distributor::Failure>> Distributor::send_to_all(const SocketCore& core,
                                                                 Frames frames) const {
  Peers peers = get_peer_uris();
  TARNEL_DEBUG("Distributor::send_to_all: Distributing to peer URIs")
      .with("handle", core.handle, "num_peers", peers->size());
  return fan_out(by_frame, core, std::move(peers), std::move(frames));
}

Task<std::vector<Distributor::Failure>> Distributor::send_to_all_multipart(const SocketCore& core,
                                                                           Frames frames) const {
  Peers peers = get_peer_uris();
  TARNEL_DEBUG("Distributor::send_to_all_multipart: Distributing to peer URIs")
      .with("handle", core.handle, "num_peers", peers->size(), "num_zmtp_frames", frames.size());
  return fan_out(multipart, core, std::move(peers), std::move(frames));
}

}  // namespace tarnel
