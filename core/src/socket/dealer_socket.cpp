/*
 * Gives a DEALER its send and receive sides. A message, whether collected frame by frame or handed
 * over whole, gets its envelope once and is offered straight to the peers, unless older messages
 * are waiting; if no peer takes it, it joins the queue that the processor task empties.
 * `DealerOutbound` is shared with that task, and attaching or detaching a pipe changes the peers
 * there for both. Incoming messages pass through `process_incoming_zmtp_message`, which takes the
 * envelope off again.
 */
#include "socket/dealer_socket.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "socket/dealer_processor.hpp"
#include "socket/patterns/sending.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::dealer_socket";

constexpr Duration processor_stop_limit = 100ms;

using Attempt = DealerOutbound::Attempt;

/// A sender tries the next peer after one that proved gone or was busy, and queues the message
/// when there is no peer or a permit did not come in time.
Result<bool> judge_attempt(Handle handle, const Attempt& attempt) {
  if (attempt.stage == Attempt::Closing) {
    return fail(ZmqError::InvalidState, "Socket closing mid-send_logical_message");
  }
  // No peer gives false, and so does a permit that timed out: the message goes to the queue. A
  // stale peer, or one found gone while its permit was awaited, gives true.
  if (attempt.stage != Attempt::Refused) return attempt.found_peer_gone();
  const Peer& peer = *attempt.peer;
  if (is_busy(*attempt.error)) {
    TARNEL_WARN("[Dealer {}] HWM/Timeout on send_multipart to read_pipe {}. Trying next peer.",
                handle, peer.pipe_read_id);
  } else if (attempt.found_peer_gone()) {
    TARNEL_WARN(
        "[Dealer {}] Read Pipe {} (URI {}) closed/unreachable for send_multipart: {}. Removed.",
        handle, peer.pipe_read_id, peer.uri, *attempt.error);
  } else {
    // This error ends the send: the message is neither offered to another peer nor queued.
    return fail(*attempt.error);
  }
  return true;
}

}  // namespace

// `outbound_` is declared before `processor_task_` and so exists when the task is spawned. The
// parameter `core` is moved from by then, hence `core_`.
DealerSocket::DealerSocket(std::shared_ptr<SocketCore> core)
    : ReceivingSocket(std::move(core)),
      outbound_(std::make_shared<DealerOutbound>(core_)),
      processor_task_(core_->home.spawn(DealerSocketOutgoingProcessor::run(outbound_))) {}

Task<Result<>> DealerSocket::connect(std::string endpoint) {
  TARNEL_CO_TRY(co_await ReceivingSocket::connect(std::move(endpoint)));
  // Only a hint to look at the queue again: without a peer `take_next` returns nothing, and
  // `add_peer` wakes the processor itself.
  outbound_->peer_availability_notifier.notify_one();
  co_return {};
}

Task<Result<>> DealerSocket::send(Msg msg) {
  TARNEL_CO_TRY(check_running());
  // `finished` lives until this coroutine ends, and with it the transaction. Whole messages
  // already waiting on its latch are therefore released only after the collected one was sent,
  // queued or failed.
  const auto finished = add_to_transaction(std::move(msg));
  TARNEL_CO_TRY(finished);
  if (!*finished) co_return {};
  Frames frames = prepare_full_multipart_send_sequence(std::move((*finished)->frames));
  co_return co_await send_logical_message(std::move(frames), Origin::Collected);
}

Result<std::unique_ptr<DealerSendTransaction>> DealerSocket::add_to_transaction(Msg frame) {
  const auto slot = send_transaction_.lock();
  // The slot is empty from here on and is refilled only when more frames are due. If `may_hold`
  // refuses a frame, the frames collected so far are dropped, the waiters are released and the
  // next frame starts a new message.
  auto transaction = *slot ? std::move(*slot) : std::make_unique<DealerSendTransaction>();
  const bool is_last = !frame.is_more();
  const Result<> held = may_hold(transaction->frames.size(), frame);
  // It only ever takes the state that the slot has once this call is over.
  has_open_transaction_.store(held && !is_last, std::memory_order_release);
  TARNEL_TRY(held);
  transaction->frames.push_back(std::move(frame));
  if (is_last) return transaction;
  *slot = std::move(transaction);
  return nullptr;
}

std::shared_ptr<async::Latch> DealerSocket::open_transaction() const {
  if (!has_open_transaction_.load(std::memory_order_acquire)) return nullptr;
  // A caller that saw the flag before the slot was refilled waits here for `add_to_transaction` to
  // finish. The latch is shared, so it outlives the transaction that sets it.
  const auto slot = send_transaction_.lock();
  return *slot ? (*slot)->completion_notifier : nullptr;
}

Task<Result<>> DealerSocket::send_multipart(Frames frames) {
  return send_logical_message(std::move(frames), Origin::Whole);
}

Frames DealerSocket::prepare_full_multipart_send_sequence(Frames frames) const {
  // The envelope goes on before any queueing, because the processor sends frames as it finds them.
  // The flags come last, to fit the frames that `encode` leaves.
  if (frames.empty() && framing_table_.is_auto()) frames = frames_of(Msg());
  framing_table_.encode(frames);
  normalize_more_flags(frames);
  return frames;
}

Task<Result<>> DealerSocket::send_logical_message(Frames frames, Origin origin) {
  if (origin == Origin::Whole) {
    TARNEL_CO_TRY(check_running());
    // Asks again after each wait, since `send` may have begun another message in the meantime.
    while (const auto completion = open_transaction()) {
      const TimeLimit limit = core_->hot_options().sndtimeo();
      const auto ended = co_await async::timeout(limit, core_->closing, completion->wait());
      if (!core_->is_running()) {
        co_return fail(ZmqError::InvalidState, "Socket is closing while waiting for prior send tx");
      }
      if (!ended) co_return ran_out_of(limit);
    }
    frames = prepare_full_multipart_send_sequence(std::move(frames));
  }
  if (!core_->is_running())
    co_return fail(ZmqError::InvalidState, "Socket is closing or terminated");
  const TimeLimit sndtimeo = core_->hot_options().sndtimeo();
  // Without this turn for the processor, a fast sender would keep the backlog alive for good and
  // every message would take the longer way through the queue.
  if (outbound_->has_backlog() && outbound_->load_balancer.size() > 0) co_await async::yield_now();
  // With a backlog the limit is 0, so `offer` makes no attempt and the message goes behind the
  // older ones. Otherwise each peer gets one turn on average: two busy peers mean two attempts,
  // then the queue.
  const std::size_t peers = outbound_->has_backlog() ? 0 : outbound_->load_balancer.size();
  const auto round = co_await outbound_->offer(frames, peers, sndtimeo, judge_attempt);
  TARNEL_CO_TRY(round.sent);
  if (*round.sent) co_return {};
  co_return co_await queue_message_or_error(std::move(frames), sndtimeo);
}

Task<Result<>> DealerSocket::queue_message_or_error(Frames frames, TimeLimit sndtimeo) {
  TARNEL_TRACE("[Dealer {}] Attempting to queue message ({} parts).", handle_, frames.size());
  // A bound of 0 would never let a message in, as `try_queue` refuses once the size reaches the
  // bound; an SNDHWM of 0 therefore gives one place.
  const std::size_t bound = std::max<std::size_t>(core_->hot_options().sndhwm(), 1);
  // One limit for the whole wait: a message that the processor takes and puts back makes no room.
  const auto queued =
      co_await async::timeout(sndtimeo, core_->closing, outbound_->queue(std::move(frames), bound));
  // The outer result tells whether the wait ended in time, the inner one whether the message
  // joined the queue. If either fails, `is_running` separates a timeout from closing.
  if (queued && *queued) co_return {};
  if (core_->is_running()) co_return ran_out_of(sndtimeo);
  co_return fail(ZmqError::InvalidState, "Socket is closing while trying to queue");
}

Result<std::optional<Frames>> DealerSocket::process_incoming_zmtp_message(PipeId pipe_read_id,
                                                                          Frames frames) {
  TARNEL_TRACE("Dealer processing incoming ZMTP message")
      .with("handle", handle_, "pipe_id", pipe_read_id, "num_raw_frames", frames.size());
  // Without automatic framing the user gets the frames untouched. With it, both [empty, A] and
  // [identity, empty, A] come out as [A]; if no delimiter follows the dropped frame, the rest is
  // still delivered, with a warning.
  if (!framing_table_.is_auto()) return frames;
  if (strip_delimiter(frames)) {
    TARNEL_TRACE("Dealer: Stripped leading empty ZMTP delimiter (likely from peer DEALER).")
        .with("handle", handle_, "pipe_id", pipe_read_id);
    return frames;
  }
  TARNEL_TRACE("Dealer: Discarding first non-empty frame (assumed identity from ROUTER).")
      .with("handle", handle_, "pipe_id", pipe_read_id);
  frames.erase(frames.begin());
  if (strip_delimiter(frames)) {
    TARNEL_TRACE("Dealer: Stripped empty delimiter after presumed identity.")
        .with("handle", handle_, "pipe_id", pipe_read_id);
  } else {
    TARNEL_WARN(
        "Dealer: Expected empty delimiter after presumed identity frame, but not found or no "
        "frames left. Message might be malformed from peer ROUTER.")
        .with("handle", handle_, "pipe_id", pipe_read_id);
  }
  return frames;
}

Task<Result<>> DealerSocket::set_pattern_option(std::int32_t option, std::string value) {
  co_return framing_table_.set_option(option, value);
}

Task<Result<std::string>> DealerSocket::get_pattern_option(std::int32_t option) {
  co_return framing_table_.get_option(option);
}

Task<Result<bool>> DealerSocket::process_command(Command command) {
  if (!close_queue_on_stop(command)) co_return false;
  outbound_->stop_signal.set();
  // The processor may be in the middle of a drain, so the wait has a limit. Past it the command
  // still counts as handled, and the destructor aborts the task.
  const auto joined = co_await async::timeout(processor_stop_limit, processor_task_.join());
  if (!joined) {
    TARNEL_WARN(
        "[Dealer {}] Timeout or error waiting for processor task on close: deadline has elapsed",
        handle_);
  }
  co_return true;
}

Task<> DealerSocket::pipe_attached(PipeId pipe_read_id, PipeId /*pipe_write_id*/,
                                   std::optional<Blob> /*peer_identity*/) {
  const PeerRef peer = remember_peer(pipe_read_id);
  if (!peer) {
    TARNEL_WARN(
        "DEALER pipe_attached: Could not find endpoint_uri for pipe_read_id. Cannot update "
        "internal maps.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
    co_return;
  }
  TARNEL_DEBUG("DEALER attaching connection")
      .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
  // This also wakes the processor, so messages queued while there was no peer can leave.
  outbound_->add_peer(peer);
}

Task<> DealerSocket::update_peer_identity(PipeId /*pipe_read_id*/,
                                          std::optional<Blob> /*identity*/) {
  // Peers are chosen by turn, not by identity, so there is nothing to update.
  co_return;
}

Task<> DealerSocket::pipe_detached(PipeId pipe_read_id) {
  TARNEL_DEBUG("[Dealer {}] Detaching connection via pipe_read_id: {}", handle_, pipe_read_id);
  // A pipe that was never remembered yields null and is skipped. `offer` may have removed the peer
  // already, so `remove_peer` can run twice for the same one.
  if (const PeerRef peer = forget_peer(pipe_read_id)) outbound_->remove_peer(*peer);
  co_return;
}

}  // namespace tarnel
