/*
 * Sends the messages that a DEALER's senders had to queue, in one task that runs until the stop
 * signal. The task sleeps until the queue or the set of peers changes, then takes messages from
 * the front, one at a time, and offers each to the peers in turn. A message that no peer takes
 * goes back to the front, which keeps the order. Every `take_next` has to end in `mark_sent` or
 * `put_back`, or senders would see a backlog for good.
 */
#include "socket/dealer_processor.hpp"

#include <algorithm>

#include "async/select.hpp"
#include "log/log.hpp"
#include "socket/patterns/sending.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::dealer_socket";

// Nothing announces room in a pipe that refused a message without waiting, so it is tried again
// after a pause that grows while it stays full.
constexpr Duration shortest_pause = 1ms;
constexpr Duration longest_pause = 32ms;

using Attempt = DealerOutbound::Attempt;

/// The processor tries every peer in turn, whatever stopped the last one, unless the socket is
/// closing or a connection fails in a way it does not know. It never fails: the message goes back.
Result<bool> judge_attempt(Handle handle, const Attempt& attempt) {
  // This stage and the next carry no peer, so both must be ruled out before `*attempt.peer` is
  // read.
  if (attempt.stage == Attempt::Closing) {
    TARNEL_WARN(
        "[DealerProc {}] Socket closing, stopping send attempts for current message from queue.",
        handle);
    return false;
  }
  if (attempt.stage == Attempt::NoPeer) {
    TARNEL_TRACE("[DealerProc {}] No (more) peers available from LB for this message cycle.",
                 handle);
    return false;
  }
  const Peer& peer = *attempt.peer;
  // A stale attempt has no error, so it is told apart before the branches that read
  // `*attempt.error`. `offer` has already removed a peer that proved gone; the answer here decides
  // only whether to go on.
  if (attempt.stage == Attempt::Stale) {
    TARNEL_WARN(
        "[DealerProc {}] URI {} from LB was stale (no EndpointInfo). Removing and trying next "
        "peer.",
        handle, peer.uri);
  } else if (attempt.stage == Attempt::NoPermit) {
    TARNEL_WARN(
        "[DealerProc {}] Failed to acquire send permit for read_pipe {} (URI {}): {}. Trying next "
        "peer.",
        handle, peer.pipe_read_id, peer.uri, *attempt.error);
  } else if (is_busy(*attempt.error)) {
    TARNEL_WARN("[DealerProc {}] HWM/Timeout on send_multipart to read pipe {}. Trying next peer.",
                handle, peer.pipe_read_id);
  } else if (attempt.found_peer_gone()) {
    TARNEL_WARN(
        "[DealerProc {}] Read Pipe {} (URI {}) closed/unreachable for send_multipart: {}. "
        "Removing.",
        handle, peer.pipe_read_id, peer.uri, *attempt.error);
  } else {
    TARNEL_ERROR(
        "[DealerProc {}] Unexpected error on send_multipart to read_pipe {}: {}. Re-queuing and "
        "stopping this message cycle.",
        handle, peer.pipe_read_id, *attempt.error);
    return false;
  }
  return true;
}

}  // namespace

Task<> DealerSocketOutgoingProcessor::run(std::shared_ptr<DealerOutbound> outbound) {
  // `processor` holds a plain reference. The `shared_ptr` parameter, kept by the coroutine, keeps
  // its target alive even if the socket lets go first.
  DealerSocketOutgoingProcessor processor(*outbound);
  const Handle handle = processor.handle_;
  TARNEL_DEBUG("[DealerProc {}] Outgoing queue processor task started.", handle);
  while (true) {
    auto queued = outbound->queue_activity_notifier.notified();
    auto peers_changed = outbound->peer_availability_notifier.notified();
    auto activity = async::select_random(queued, peers_changed);
    // The result is 0 for the stop signal and 1 for either notifier. The signal is looked at only
    // here, so a drain under way ends first.
    const std::size_t first = co_await async::select(outbound->stop_signal.wait(), activity);
    if (first == 0) break;
    TARNEL_TRACE("[DealerProc {}] Woke on {}.", handle,
                 activity.take() == 0 ? "queue_activity_notifier" : "peer_availability_notifier");
    co_await processor.drain_queue();
  }
  TARNEL_DEBUG("[DealerProc {}] Stop signal received. Exiting processor loop.", handle);
  TARNEL_DEBUG("[DealerProc {}] Outgoing queue processor task finished execution.", handle);
}

Task<> DealerSocketOutgoingProcessor::drain_queue() {
  Duration pause = shortest_pause;
  while (auto frames = outbound_.take_next()) {
    const bool sent = co_await offer_to_peers(*frames);
    if (sent) {
      outbound_.mark_sent();
      pause = shortest_pause;
      continue;
    }
    // There is no `mark_sent` here, so the backlog stays above zero and new messages queue behind
    // this one.
    outbound_.put_back(std::move(*frames));
    if (!outbound_.core->is_running()) co_return;
    // Ends at the pause, at closing or at a change of peers, whichever comes first; each leads
    // back to `take_next`. While no peer takes the message the pauses run 1, 2, 4, 8, 16, 32, 32
    // ms.
    std::ignore = co_await async::timeout(pause, outbound_.core->closing,
                                          outbound_.peer_availability_notifier.notified());
    pause = std::min(2 * pause, longest_pause);
  }
  TARNEL_TRACE(
      "[DealerProc {}] No message popped from queue (or conditions not met). Continuing to wait.",
      handle_);
}

/// Tries each peer at most once. False if none took the message.
Task<bool> DealerSocketOutgoingProcessor::offer_to_peers(Frames& frames) {
  TARNEL_TRACE("[DealerProc {}] Processing message from outgoing queue ({} parts).", handle_,
               frames.size());
  const TimeLimit sndtimeo = outbound_.core->hot_options().sndtimeo();
  // Three peers allow three attempts. The last peer may go after `take_next` saw it; the floor of
  // 1 still lets `offer` make an attempt and report the reason.
  const std::size_t limit = std::max<std::size_t>(outbound_.load_balancer.size(), 1);
  const auto round = co_await outbound_.offer(frames, limit, sndtimeo, judge_attempt);
  if (round.sent.value_or(false)) co_return true;
  TARNEL_DEBUG(
      "[DealerProc {}] Message could not be sent in this cycle after {} attempts. Re-queuing.",
      handle_, round.attempts);
  co_return false;
}

}  // namespace tarnel
