#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>

#include "async/notify.hpp"
#include "socket/core/socket_core.hpp"

namespace tarnel {

/// Peers in round robin. Any thread may use it.
class LoadBalancer {
 public:
  /// Joins at the back of the rotation, and wakes every task that waits for a peer.
  void add_connection(PeerRef peer);
  void remove_connection(const Peer& peer);

  /// The peer whose turn it is, or null.
  PeerRef get_next_connection_uri();

  /// Read without the lock: a sender asks it for every message.
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  /// Completes once there is a peer.
  Task<> wait_for_connection();

 private:
  Guarded<std::deque<PeerRef>> connections_;
  // Stored under the lock after each change and before its wake-up, so that a task woken by the
  // change reads the new count.
  std::atomic<std::size_t> size_ = 0;
  async::Notify notifier_;
};

struct ChosenPeer {
  PeerRef peer;
  std::shared_ptr<ISocketConnection> connection;
};

/// How one kind of send words what it meets while choosing a peer.
struct ChoiceWording {
  std::string_view terminated;  ///< The `InvalidState` text for a socket that closes meanwhile.
  void (*note_stale)(Handle, const Peer&) = nullptr;
};

/// The next peer that still has a connection, waiting for one under the socket's send time-out.
/// Peers found gone leave the balancer.
Task<Result<ChosenPeer>> choose_peer(const SocketCore& core, LoadBalancer& balancer,
                                     const ChoiceWording& wording);

}  // namespace tarnel
