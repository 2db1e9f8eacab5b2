#pragma once

#include <memory>
#include <vector>

#include "socket/core/socket_core.hpp"

namespace tarnel {

/// Sends each message to every peer, one after another. Any thread may use it.
///
/// A peer that is busy misses the message. One that fails otherwise is reported, for the caller to
/// remove. A peer added during a fan-out is not part of it.
class Distributor {
 public:
  using Peers = std::shared_ptr<const std::vector<PeerRef>>;

  struct Failure {
    PeerRef peer;
    ZmqError error;
  };

  void add_peer_uri(const PeerRef& peer);
  void remove_peer_uri(const Peer& peer);
  Peers get_peer_uris() const { return *peer_uris_.lock(); }

  /// For a message that the application sent frame by frame.
  Task<std::vector<Failure>> send_to_all(const SocketCore& core, Frames frames) const;
  Task<std::vector<Failure>> send_to_all_multipart(const SocketCore& core, Frames frames) const;

 private:
  Guarded<Peers> peer_uris_{std::make_shared<const std::vector<PeerRef>>()};
};

}  // namespace tarnel
