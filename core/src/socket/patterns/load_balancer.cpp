/*
 * Keeps peers in a rotation and picks from it one whose connection still exists. `choose_peer`
 * takes turns until a peer has a connection, removing those that have none, and once the rotation
 * is empty it waits for `add_connection` to signal a newcomer. The rotation changes only under its
 * lock.
 */
#include "socket/patterns/load_balancer.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::patterns::load_balancer";

// The caller holds the lock. Peers are told apart by read pipe, so two with the same URI can both
// be in the rotation.
auto position_of(std::deque<PeerRef>& peers, const Peer& peer) {
  return std::ranges::find(peers, peer.pipe_read_id, &Peer::pipe_read_id);
}

}  // namespace

void LoadBalancer::add_connection(PeerRef peer) {
  auto peers = connections_.lock();
  if (position_of(*peers, *peer) != peers->end()) {
    TARNEL_TRACE("LoadBalancer: Connection URI already present, not adding again.")
        .with("uri", peer->uri);
    return;
  }
  TARNEL_TRACE("LoadBalancer added connection URI").with("uri", peer->uri);
  peers->push_back(std::move(peer));
  size_.store(peers->size(), std::memory_order_release);
  notifier_.notify_all();
}

void LoadBalancer::remove_connection(const Peer& peer) {
  auto peers = connections_.lock();
  const auto position = position_of(*peers, peer);
  if (position == peers->end()) {
    TARNEL_TRACE("LoadBalancer: Connection URI not found for removal.").with("uri", peer.uri);
    return;
  }
  TARNEL_TRACE("LoadBalancer removed connection URI").with("uri", peer.uri);
  peers->erase(position);
  size_.store(peers->size(), std::memory_order_release);
}

PeerRef LoadBalancer::get_next_connection_uri() {
  auto peers = connections_.lock();
  if (peers->empty()) return nullptr;
  // From [A, B, C] this makes [B, C, A] and returns A.
  peers->push_back(std::move(peers->front()));
  peers->pop_front();
  return peers->back();
}

Task<> LoadBalancer::wait_for_connection() {
  while (true) {
    // Taken before the count is read, so that a peer added between the check and the wait is not
    // missed.
    auto added = notifier_.notified();
    if (size() > 0) co_return;
    co_await added;
  }
}

Task<Result<ChosenPeer>> choose_peer(const SocketCore& core, LoadBalancer& balancer,
                                     const ChoiceWording& wording) {
  while (true) {
    while (PeerRef peer = balancer.get_next_connection_uri()) {
      auto connection = core.connection_to(*peer);
      if (connection) co_return ChosenPeer{std::move(peer), std::move(connection)};
      if (wording.note_stale) wording.note_stale(core.handle, *peer);
      balancer.remove_connection(*peer);
    }
    const TimeLimit limit = core.hot_options().sndtimeo();
    // The limit applies to each wait afresh, since a peer that ends one wait may be gone again
    // before its turn.
    const auto found = co_await async::timeout(limit, core.closing, balancer.wait_for_connection());
    if (!core.is_running()) co_return fail(ZmqError::InvalidState, wording.terminated);
    if (!found) co_return ran_out_of(limit);
  }
}

}  // namespace tarnel
