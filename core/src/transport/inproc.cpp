/*
 * Carries messages between sockets of one process through pipes. The connection sends into the
 * peer's pipe within the socket's send timeout, and publishes its closing once. The reader task
 * takes batches from the incoming pipe, hands them to the socket's logic and releases their places
 * in the pipe as they are passed on, so a slow receiver holds back the sender. Messages can be set
 * aside before the reader runs, and it then delivers those first.
 */
#include "transport/inproc.hpp"

#include "async/select.hpp"
#include "log/log.hpp"
#include "transport/endpoint.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::connection_iface";

std::string_view manner_of_send(TimeLimit limit) {
  if (!limit) return "send";
  return limit == 0s ? "non-blocking send" : "timed send";
}

}  // namespace

std::string InprocConnection::fmt() const {
  return DebugStruct("InprocConnection")
      .field("connection_id", parts_.connection_id)
      .field("local_pipe_write_id_to_peer", parts_.local_pipe_write_id_to_peer)
      .field("local_pipe_read_id_from_peer", parts_.local_pipe_read_id_from_peer)
      .field("peer_inproc_name_or_uri", parts_.peer_inproc_name_or_uri)
      .field("context_present", true)
      .field("data_tx_to_peer_closed", parts_.data_tx_to_peer.is_abandoned())
      .field("monitor_tx_is_some", parts_.monitor_tx.has_value())
      .field("socket_options", *parts_.socket_options)
      .finish();
}

Task<Result<>> InprocConnection::send_multipart(Frames frames) {
  const TimeLimit limit = parts_.socket_options->sndtimeo;
  const auto sent = co_await async::timeout(limit, parts_.data_tx_to_peer.send(std::move(frames)));
  co_return outcome_of(sent, limit);
}

Task<std::expected<void, Unsent>> InprocConnection::send_or_return(Frames frames) {
  const TimeLimit limit = parts_.socket_options->sndtimeo;
  // The send is a named object, unlike in `send_multipart`, so that the frames can be taken back
  // from it after a timeout or a closed pipe.
  auto send = parts_.data_tx_to_peer.send(std::move(frames));
  auto sent = outcome_of(co_await async::timeout(limit, send), limit);
  if (sent) co_return {};
  co_return std::unexpected(Unsent{std::move(sent.error()), send.take_back()});
}

bool InprocConnection::try_send_now(Frames& frames) {
  // Any status but `Sent` gives false, without telling the caller which it was.
  return parts_.data_tx_to_peer.try_send_now(frames) == async::SendStatus::Sent;
}

// An interrupted send ran out of its limit, true means that the pipe took the message, and false
// becomes `ConnectionClosed`.
Result<> InprocConnection::outcome_of(const std::expected<bool, async::Interrupted>& sent,
                                      TimeLimit limit) const {
  if (!sent) return ran_out_of(limit);
  if (*sent) return {};
  TARNEL_WARN("InprocConnection {} failed (ConnectionClosed)", manner_of_send(limit))
      .with("conn_id", parts_.connection_id, "peer", parts_.peer_inproc_name_or_uri);
  return fail(ZmqError::ConnectionClosed);
}

// Only the first call has an effect; later ones succeed without sending the events again.
Task<Result<>> InprocConnection::close_connection() {
  const Handle id = parts_.connection_id;
  const std::string& peer = parts_.peer_inproc_name_or_uri;
  const PipeId read_id = parts_.local_pipe_read_id_from_peer;
  TARNEL_DEBUG("InprocConnection::close_connection called.")
      .with("conn_id", id, "peer", peer, "local_read_pipe_id_being_closed", read_id);
  // Relaxed: the flag guards nothing but itself.
  if (is_closed_.exchange(true, std::memory_order_relaxed)) co_return {};

  if (!offer(parts_.monitor_tx, {SocketEvent::Disconnected, peer})) {
    TARNEL_WARN(
        "Failed to send Disconnected monitor event for inproc connection (channel full/closed).")
        .with("conn_id", id, "peer", peer);
  } else if (parts_.monitor_tx) {
    TARNEL_DEBUG("Sent Disconnected monitor event for inproc connection.")
        .with("conn_id", id, "peer", peer);
  }

  const std::string name = peer.substr(peer.starts_with(inproc_prefix) ? inproc_prefix.size() : 0);
  if (!parts_.context.event_bus().publish(
          InprocPipePeerClosed{name, read_id, parts_.binder_core_id})) {
    TARNEL_WARN("Failed to publish InprocPipePeerClosed event.").with("conn_id", id, "peer", peer);
  }
  co_return {};
}

PipeReaderTask::PipeReaderTask(InprocPipeReceiver pipe, PipeId pipe_id,
                               std::shared_ptr<ISocket> socket_logic)
    : pipe_(std::move(pipe)), pipe_id_(pipe_id), socket_logic_(std::move(socket_logic)) {}

// Never finishes by itself, even after the pipe has ended, so its owner must cancel it. What it
// collected stays in `set_aside_` for `run`.
Task<> PipeReaderTask::set_messages_aside() {
  // What is set aside leaves the pipe, so that the pipe does not fill meanwhile.
  std::size_t had = set_aside_.size();
  while (co_await pipe_.recv_some(set_aside_, all)) {
    // The first message of a batch no longer counts in the pipe, so one less is released: if 2
    // were set aside and 5 arrive, 7 - 2 - 1 = 4.
    pipe_.release(set_aside_.size() - had - 1);
    had = set_aside_.size();
  }
  async::Latch never;
  co_await never.wait();
}

/// Gives each message a list of this thread's, and the copied frames of the batch one block of this
/// thread's for their bytes, so that what the pattern and the application go on to free was
/// allocated here: memory that one thread allocates and another frees is slow to reuse.
std::vector<Frames> PipeReaderTask::repack(FrameBatch& arrived) {
  ByteBuffer copies;
  copies.reserve(arrived.copied_bytes());
  std::vector<Frames> messages;
  messages.reserve(arrived.size());
  for (std::size_t i = 0; i < arrived.size(); ++i) messages.push_back(arrived.unpack(i, copies));
  // `run` receives again only when the batch is empty, so without this it would deliver the same
  // messages twice.
  arrived.clear();
  return messages;
}

void PipeReaderTask::handed_on(std::size_t count) {
  // The first message of a batch is not held, so a batch of 5 holds 4, and a report of all 5 must
  // free only 4.
  const std::size_t freed = std::min(count, held_);
  held_ -= freed;
  pipe_.release(freed);
}

PipeReaderHandle PipeReaderTask::spawn(std::unique_ptr<PipeReaderTask> reader) {
  // Copied first, because the next line moves the reader into its task.
  async::CancellationToken stop = reader->stop_;
  return {async::spawn(run(std::move(reader))), std::move(stop)};
}

Task<> PipeReaderTask::run(std::unique_ptr<PipeReaderTask> self) {
  FrameBatch arrived = std::move(self->set_aside_);
  // The places of messages set aside were released when they arrived, so the first delivery must
  // not hold or release them again.
  bool is_set_aside = !arrived.empty();
  auto stopped = self->stop_.cancelled();
  while (!self->stop_.is_cancelled()) {
    if (arrived.empty()) {
      auto next = self->pipe_.recv_some(arrived, all);
      // A stop while no delivery is under way ends the task at once, without a farewell.
      if (co_await async::select(next, stopped) == 1) co_return;
      if (!next.take()) break;
    }
    // All of a batch but its first still count in the pipe until they are handed on.
    self->held_ = std::exchange(is_set_aside, false) ? 0 : arrived.size() - 1;
    // The event carries a pointer to this reader, through which places can be released by
    // `handed_on` while the delivery is still running.
    auto delivery = self->socket_logic_->handle_pipe_event(
        self->pipe_id_,
        PipeMessageReceived{self->pipe_id_, repack(arrived), false, self->give_up_, self.get()});
    // A stop does not drop a delivery that has begun, since its messages have already left the
    // pipe.
    if (co_await async::select(delivery, stopped) == 1) {
      co_await self->finish(delivery);
    } else {
      std::ignore = co_await delivery;
    }
    // Releases what `handed_on` has not, and zeroes the count so that no place is released twice.
    self->pipe_.release(std::exchange(self->held_, 0));
  }
  // Only a pipe that ended by itself is reported as closed by the peer; a stop from this side is
  // not.
  if (self->stop_.is_cancelled()) co_return;
  auto farewell =
      self->socket_logic_->handle_pipe_event(self->pipe_id_, PipeClosedByPeer{self->pipe_id_});
  std::ignore = co_await farewell;
}

// Gives the delivery a limited time, then asks it to give up through `give_up_`, and awaits it in
// either case. The socket's logic must heed that token, or a stopped reader never ends.
Task<> PipeReaderTask::finish(Task<Result<>>& delivery) {
  auto last_chance = async::sleep(stopped_delivery_limit);
  if (co_await async::select(delivery, last_chance) == 1) give_up_.cancel();
  std::ignore = co_await delivery;
}

}  // namespace tarnel
