#pragma once

#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "async/guarded.hpp"
#include "socket/core/state.hpp"
#include "socket/patterns/framing.hpp"

namespace tarnel {

/// How a ROUTER frames a message for one kind of peer. Strategies are stateless and static.
class RouterSendStrategy {
 public:
  /// The strategy for a peer that announced `socket_type`, which is empty if it announced none.
  static const RouterSendStrategy& for_peer(std::string_view socket_type);

  /// The debug form.
  virtual std::string_view fmt() const = 0;
  virtual Frames prepare_wire_frames(Msg identity, Frames payload,
                                     const FramingTable& framing) const = 0;

 protected:
  ~RouterSendStrategy() = default;
};

namespace router {

struct PeerInfo {
  PeerRef peer;
  const RouterSendStrategy* strategy;
  bool goes_by_user_name = false;
};

}  // namespace router

/// Which connection each identity leads to. Any thread may use it.
///
/// The connection that was last given an identity holds it, and only that connection's going
/// removes it.
class RouterMap {
 public:
  /// Gives the peer the identity and the default strategy.
  void add_peer(const Blob& identity, const PeerRef& peer);
  void update_peer(const Blob& identity, router::PeerInfo info);
  void remove_peer_by_read_pipe(PipeId pipe_read_id);

  /// Does nothing unless `holder` still holds the identity.
  void remove_peer_by_identity(const Blob& identity, const Peer& holder);

  std::optional<router::PeerInfo> get_peer_info_for_identity(const Blob& identity) const;

  /// The holder's pipe, and those that lost the identity to it but still send under it.
  std::set<PipeId> pipes_going_by(const Blob& identity) const;

 private:
  struct Tables {
    std::unordered_map<Blob, router::PeerInfo> identity_to_peer_info;
    std::unordered_map<PipeId, Blob> read_pipe_to_identity;
    std::unordered_map<Blob, std::set<PipeId>> identity_to_read_pipes;

    /// Yields the identity that the pipe went by.
    std::optional<Blob> forget(PipeId pipe_read_id);

    /// Yields the pipe's earlier identity, if it had a different one.
    std::optional<Blob> assign(const Blob& identity, router::PeerInfo info);

    /// The holder, now removed, if it is this pipe.
    PeerRef release(const Blob& identity, PipeId pipe_read_id);
  };

  RwGuarded<Tables> tables_;
};

}  // namespace tarnel
