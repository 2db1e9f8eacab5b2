#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "async/notify.hpp"
#include "socket/patterns/load_balancer.hpp"
#include "socket/patterns/pipe_coordinator.hpp"

namespace tarnel {

/// A peer as a DEALER's balancer holds it, with the permit for its pipe, so that a send finds a
/// free permit without a look-up.
struct DealerPeer : Peer {
  explicit DealerPeer(const Peer& peer) : Peer(peer) {}

  mutable async::Semaphore permit{1};
};

/// A DEALER's peers and the messages that wait for one, shared by its senders and its outgoing
/// processor. Any thread may use it.
class DealerOutbound {
 public:
  /// How far the offer of a message to one peer got, when the peer did not take it.
  struct Attempt {
    enum Stage : std::uint8_t { Closing, NoPeer, Stale, NoPermit, Refused };

    Stage stage;
    PeerRef peer{};  ///< Null while there is none to offer to.
    std::optional<ZmqError> error{};

    bool found_peer_gone() const {
      return stage == Stale ||
             (error && error->is(ZmqError::HostUnreachable, ZmqError::ConnectionClosed));
    }
  };

  /// How a sender or the processor takes an attempt that did not send: it logs what it has to
  /// say, and answers true to try the next peer, false to keep the message for the queue, or the
  /// error that ends the message's delivery. Without a peer, the round ends whatever it answers.
  using Judge = Result<bool> (*)(Handle handle, const Attempt& attempt);

  /// What a round of attempts came to: true once a peer took the message. Only attempts that
  /// found the socket running count.
  struct Round {
    Result<bool> sent;
    std::size_t attempts = 0;
  };

  explicit DealerOutbound(std::shared_ptr<SocketCore> socket_core)
      : core(std::move(socket_core)), pipe_send_coordinator_(core->closing) {}

  void add_peer(const PeerRef& peer);
  void remove_peer(const Peer& peer);

  /// Offers the message to the peers in round robin, at most `limit` times, until one takes it or
  /// `judge` stops. A peer that proves gone is removed. Unless it was sent, `frames` holds the
  /// message again when the round is over; if the round is cancelled, the message is lost.
  Task<Round> offer(Frames& frames, std::size_t limit, TimeLimit sndtimeo, Judge judge);

  /// Whether a message is queued or in the processor's hands. A fresh one must go behind it.
  bool has_backlog() const { return backlog_ != 0; }

  /// Waits until the queue holds fewer than `bound` and joins it. False if the socket is closing.
  Task<bool> queue(Frames frames, std::size_t bound);

  // The processor takes the front message while there is a peer, and then reports on it.
  std::optional<Frames> take_next();
  void mark_sent() { --backlog_; }
  void put_back(Frames frames) { outgoing_queue_.lock()->push_front(std::move(frames)); }

  const std::shared_ptr<SocketCore> core;
  LoadBalancer load_balancer;
  // Only the processor waits on these two, so no sender can take a wake-up meant for it.
  async::Notify queue_activity_notifier;
  async::Notify peer_availability_notifier;
  async::Latch stop_signal;

 private:
  /// The peer whose turn it is, its connection while the socket's record of it lasts, and its
  /// permit if that is free at once. A peer without a connection is stale.
  struct Turn {
    Attempt attempt;
    std::shared_ptr<ISocketConnection> connection{};
    std::optional<async::OwnedPermit> permit{};
  };

  Turn next_turn();
  static std::optional<async::OwnedPermit> free_permit(const PeerRef& peer);
  bool try_queue(Frames& frames, std::size_t bound);

  async::Notify room_notifier_;
  WritePipeCoordinator pipe_send_coordinator_;
  Guarded<std::deque<Frames>> outgoing_queue_;
  std::atomic<std::size_t> backlog_ = 0;
};

}  // namespace tarnel
