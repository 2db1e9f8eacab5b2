#include "socket/dealer_outbound.hpp"

namespace tarnel {

void DealerOutbound::add_peer(const PeerRef& peer) {
  const auto own = std::make_shared<const DealerPeer>(*peer);
  // The permit comes first: a sender that chose a peer without one would take it for gone.
  pipe_send_coordinator_.add_pipe(own->pipe_read_id,
                                  std::shared_ptr<async::Semaphore>(own, &own->permit));
  load_balancer.add_connection(own);
  peer_availability_notifier.notify_one();
}

void DealerOutbound::remove_peer(const Peer& peer) {
  load_balancer.remove_connection(peer);
  pipe_send_coordinator_.remove_pipe(peer.pipe_read_id);
  peer_availability_notifier.notify_all();
}

Task<DealerOutbound::Round> DealerOutbound::offer(Frames& frames, std::size_t limit,
                                                  TimeLimit sndtimeo, Judge judge) {
  Round round{false};
  while (round.attempts < limit) {
    Attempt attempt{Attempt::Closing};
    if (core->is_running()) {
      ++round.attempts;
      // The attempt is written out here rather than in a coroutine of its own: a message that a
      // peer takes at once then costs no further coroutine frame.
      Turn turn = next_turn();
      if (turn.connection && !turn.permit) {
        auto waited = co_await pipe_send_coordinator_.acquire_send_permit(
            turn.attempt.peer->pipe_read_id, sndtimeo);
        if (waited) {
          turn.permit = std::move(*waited);
        } else {
          turn.attempt.stage = Attempt::NoPermit;
          turn.attempt.error = waited.error();
        }
      }
      if (turn.permit) {
        // A pipe with room takes the message without a coroutine of its own.
        if (turn.connection->try_send_now(frames)) co_return Round{true, round.attempts};
        auto sent = co_await turn.connection->send_or_return(std::move(frames));
        if (sent) co_return Round{true, round.attempts};
        frames = std::move(sent.error().frames);
        turn.attempt.stage = Attempt::Refused;
        turn.attempt.error = std::move(sent.error().error);
      }
      if (turn.attempt.found_peer_gone()) remove_peer(*turn.attempt.peer);
      attempt = std::move(turn.attempt);
    }
    const Result<bool> go_on = judge(core->handle, attempt);
    if (!go_on) co_return Round{std::unexpected(go_on.error()), round.attempts};
    if (!*go_on || !attempt.peer) break;
  }
  co_return round;
}

DealerOutbound::Turn DealerOutbound::next_turn() {
  Turn turn{Attempt{Attempt::Stale, load_balancer.get_next_connection_uri()}};
  if (!turn.attempt.peer) return Turn{Attempt{Attempt::NoPeer}};
  turn.connection = core->connection_to(*turn.attempt.peer);
  if (turn.connection) {
    turn.permit = free_permit(turn.attempt.peer);
  }
  return turn;
}

std::optional<async::OwnedPermit> DealerOutbound::free_permit(const PeerRef& peer) {
  // Every peer in the balancer came in through `add_peer`. A closed permit is never free, so a
  // peer whose pipe is gone takes the coordinator's way and fails there.
  async::Semaphore& semaphore = static_cast<const DealerPeer&>(*peer).permit;
  auto permit = semaphore.try_acquire();
  if (!permit) return std::nullopt;
  return async::OwnedPermit(std::shared_ptr<async::Semaphore>(peer, &semaphore),
                            std::move(*permit));
}

Task<bool> DealerOutbound::queue(Frames frames, std::size_t bound) {
  while (core->is_running()) {
    auto room = room_notifier_.notified();
    if (try_queue(frames, bound)) co_return true;
    co_await room;
  }
  co_return false;
}

bool DealerOutbound::try_queue(Frames& frames, std::size_t bound) {
  auto queue = outgoing_queue_.lock();
  if (queue->size() >= bound) return false;
  queue->push_back(std::move(frames));
  ++backlog_;
  queue_activity_notifier.notify_one();
  return true;
}

std::optional<Frames> DealerOutbound::take_next() {
  auto queue = outgoing_queue_.lock();
  if (queue->empty() || load_balancer.size() == 0) return std::nullopt;
  Frames frames = std::move(queue->front());
  queue->pop_front();
  room_notifier_.notify_all();
  return frames;
}

}  // namespace tarnel
