/*
 * Shapes outgoing frames to suit the peer's socket type, and keeps track of which peer and pipes
 * go by which identity. Three tables work together: read pipe to identity, identity to its read
 * pipes, and identity to the one peer that holds it now. Several pipes may share an identity, but
 * the latest assigned is its holder. The `Tables` helpers take no lock themselves; the `RouterMap`
 * methods lock once and make all their changes under that lock.
 */
#include "socket/patterns/router.hpp"

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::patterns::router";

// Puts `identity` in front, with MORE if frames follow it, and lets `framing` encode the result.
// With automatic delimiting off, [identity, A] stays just that.
Frames with_identity(Msg identity, Frames payload, const FramingTable& framing) {
  if (!payload.empty()) identity.set_more(true);
  payload.insert(payload.begin(), std::move(identity));
  framing.encode(payload);
  return payload;
}

struct ReqPeerStrategy final : RouterSendStrategy {
  std::string_view fmt() const override { return "ReqPeerStrategy"; }
  Frames prepare_wire_frames(Msg /*identity*/, Frames payload,
                             const FramingTable& /*framing*/) const override {
    // Called directly and not through `framing`, so the delimiter goes in even when automatic
    // delimiting is off: [A] becomes [empty, A].
    dealer_auto_encode(payload);
    return payload;
  }
};

struct DealerPeerStrategy final : RouterSendStrategy {
  std::string_view fmt() const override { return "DealerPeerStrategy"; }
  Frames prepare_wire_frames(Msg identity, Frames payload,
                             const FramingTable& framing) const override {
    // Without automatic delimiting the identity is left out as well, and the payload goes
    // unchanged.
    if (!framing.is_auto()) return payload;
    return with_identity(std::move(identity), std::move(payload), framing);
  }
};

struct RouterPeerStrategy final : RouterSendStrategy {
  std::string_view fmt() const override { return "RouterPeerStrategy"; }
  Frames prepare_wire_frames(Msg /*identity*/, Frames payload,
                             const FramingTable& /*framing*/) const override {
    return payload;
  }
};

struct DefaultRouterStrategy final : RouterSendStrategy {
  std::string_view fmt() const override { return "DefaultRouterStrategy"; }
  Frames prepare_wire_frames(Msg identity, Frames payload,
                             const FramingTable& framing) const override {
    return with_identity(std::move(identity), std::move(payload), framing);
  }
};

// The strategies hold no state, so all peers share them. They last as long as the program, which
// lets `for_peer` return references and `PeerInfo` keep pointers to them.
constexpr ReqPeerStrategy for_req;
constexpr DealerPeerStrategy for_dealer;
constexpr RouterPeerStrategy for_router;
constexpr DefaultRouterStrategy for_others;

}  // namespace

const RouterSendStrategy& RouterSendStrategy::for_peer(std::string_view socket_type) {
  if (socket_type == "REQ") return for_req;
  if (socket_type == "DEALER") return for_dealer;
  if (socket_type == "ROUTER") return for_router;
  // The names must match exactly; any other text, an empty one included, ends up here.
  return for_others;
}

// Clears the pipe from the two pipe tables and yields the identity it went by, or nothing for an
// unknown pipe. The holder's entry is not touched, so a caller that wants it gone also calls
// `release`.
std::optional<Blob> RouterMap::Tables::forget(PipeId pipe_read_id) {
  const auto entry = read_pipe_to_identity.extract(pipe_read_id);
  if (entry.empty()) return std::nullopt;
  const auto pipes = identity_to_read_pipes.find(entry.mapped());
  // The iterator needs no check, because `assign` enters a pipe in both tables and this method
  // removes it from both.
  pipes->second.erase(pipe_read_id);
  if (pipes->second.empty()) identity_to_read_pipes.erase(pipes);
  return entry.mapped();
}

// Gives the pipe its new identity and yields the earlier one if it differs. When pipe 7 moves from
// A to B, `forget` yields A, `release` frees A if 7 still held it, and A is returned; assigning B
// to 7 once more returns nothing.
std::optional<Blob> RouterMap::Tables::assign(const Blob& identity, router::PeerInfo info) {
  const PipeId pipe_read_id = info.peer->pipe_read_id;
  const std::optional<Blob> earlier = forget(pipe_read_id);
  if (earlier) release(*earlier, pipe_read_id);
  read_pipe_to_identity.emplace(pipe_read_id, identity);
  identity_to_read_pipes[identity].insert(pipe_read_id);
  // The newcomer takes the identity over, while the former holder's pipe stays listed in
  // `identity_to_read_pipes`.
  identity_to_peer_info.insert_or_assign(identity, std::move(info));
  return earlier == identity ? std::nullopt : earlier;
}

// Removes the holder's entry only if this very pipe holds the identity, so that a displaced pipe
// cannot take it from its successor. Null means that nothing was removed.
PeerRef RouterMap::Tables::release(const Blob& identity, PipeId pipe_read_id) {
  const auto held = identity_to_peer_info.find(identity);
  if (held == identity_to_peer_info.end() || held->second.peer->pipe_read_id != pipe_read_id) {
    return nullptr;
  }
  return identity_to_peer_info.extract(held).mapped().peer;
}

void RouterMap::add_peer(const Blob& identity, const PeerRef& peer) {
  auto tables = tables_.write();
  const auto held = tables->identity_to_peer_info.find(identity);
  // Compared before `assign` overwrites the entry. A peer that comes back under the same URI
  // causes no warning.
  if (held != tables->identity_to_peer_info.end() && held->second.peer->uri != peer->uri) {
    TARNEL_WARN("RouterMap: Identity collision or re-route. Identity now maps to new URI.")
        .with("new_uri", peer->uri, "old_uri", held->second.peer->uri, "identity", identity);
  }
  if (const auto earlier = tables->assign(identity, {peer, &for_others})) {
    TARNEL_WARN(
        "RouterMap: Pipe read ID re-assigned to a new identity. Old identity's forward mapping "
        "removed.")
        .with("pipe_read_id", peer->pipe_read_id, "new_identity", identity, "old_identity",
              *earlier);
  }
  TARNEL_TRACE("RouterMap added/updated peer with default strategy")
      .with("identity", identity, "pipe_read_id", peer->pipe_read_id, "uri", peer->uri);
}

void RouterMap::update_peer(const Blob& identity, router::PeerInfo info) {
  tables_.write()->assign(identity, std::move(info));
}

void RouterMap::remove_peer_by_read_pipe(PipeId pipe_read_id) {
  auto tables = tables_.write();
  const auto entry = tables->forget(pipe_read_id);
  if (!entry) {
    TARNEL_TRACE("RouterMap remove peer by read pipe: ID not found in reverse map")
        .with("pipe_read_id", pipe_read_id);
    return;
  }
  const Blob& identity = *entry;
  // Null is normal when another pipe has taken the identity over, so the warning below is kept for
  // an identity that has no holder at all.
  if (const PeerRef removed = tables->release(identity, pipe_read_id)) {
    TARNEL_TRACE("RouterMap removed peer by read pipe")
        .with("identity", identity, "pipe_read_id", pipe_read_id, "removed_uri", removed->uri);
  } else if (!tables->identity_to_peer_info.contains(identity)) {
    TARNEL_WARN(
        "RouterMap: Identity found for read_pipe_id, but no corresponding entry in "
        "identity_to_peer_info map during removal.")
        .with("identity", identity, "pipe_read_id", pipe_read_id);
  }
}

void RouterMap::remove_peer_by_identity(const Blob& identity, const Peer& holder) {
  auto tables = tables_.write();
  // This doubles as the test: if `holder` no longer holds the identity, its pipe entries stay too.
  if (!tables->release(identity, holder.pipe_read_id)) return;
  TARNEL_TRACE("RouterMap removed peer by identity (forward map).")
      .with("identity", identity, "removed_uri", holder.uri);
  tables->forget(holder.pipe_read_id);
  TARNEL_TRACE("RouterMap removed peer by identity (reverse map).")
      .with("identity", identity, "pipe_read_id", holder.pipe_read_id);
}

std::optional<router::PeerInfo> RouterMap::get_peer_info_for_identity(const Blob& identity) const {
  const auto tables = tables_.read();
  const auto found = tables->identity_to_peer_info.find(identity);
  if (found == tables->identity_to_peer_info.end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released.
  return found->second;
}

std::set<PipeId> RouterMap::pipes_going_by(const Blob& identity) const {
  const auto tables = tables_.read();
  const auto found = tables->identity_to_read_pipes.find(identity);
  return found == tables->identity_to_read_pipes.end() ? std::set<PipeId>() : found->second;
}

}  // namespace tarnel
