#include "sessionx/data_path.hpp"

#include "async/select.hpp"
#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::sessionx::actor";

/// Messages that are already waiting share a write until it is this large.
constexpr std::size_t shared_write_size = std::size_t{256} << 10;

}  // namespace

DataPath::DataPath(Handle sca_handle, Handle socket_handle, bool is_server,
                   ZmtpProtocolHandlerX& protocol_handler, ISocket& socket_logic,
                   ScaInitializePipes pipes)
    : sca_handle_(sca_handle),
      socket_handle_(socket_handle),
      protocol_handler_(protocol_handler),
      socket_logic_(socket_logic),
      core_pipe_read_id_(pipes.core_pipe_read_id_for_incoming_routing),
      rx_from_core_(std::move(pipes.rx_from_core)),
      admitted_(std::move(pipes.admitted)),
      throttle_(is_server),
      is_beside_socket_(pipes.socket_home == async::Executor::current()) {}

DataPath::~DataPath() {
  close_pipe();
  clear_pipe_state();
}

void DataPath::accumulate_pipe_frame(Msg frame) {
  const bool completes = !frame.is_more();
  // A message that goes on past its first frame has at least two.
  if (unfinished_.empty()) unfinished_.reserve(completes ? 1 : 2);
  unfinished_.push_back(std::move(frame));
  if (!completes) return;
  arrived_.push_back(std::exchange(unfinished_, {}));
  is_unfinished_announced_ = false;
}

void DataPath::clear_pipe_state() {
  if (unfinished_.empty()) return;
  unfinished_.clear();
  TARNEL_DEBUG("Orchestrator: Cleared partial ZMTP message buffer for detached pipe")
      .with("handle", socket_handle_, "pipe_id", core_pipe_read_id_);
}

Task<ZmqError> DataPath::run_inbound() {
  Heartbeat& heartbeat = protocol_handler_.heartbeat();
  heartbeat.set_reading(true);
  while (true) {
    auto read = co_await protocol_handler_.read_data_frame_impl();
    if (!read) co_return read.error();
    // Each frame is taken before the next await, so that a message that is whole is in `arrived_`
    // whenever the reading can be cancelled. Those that arrived with it are taken too.
    Result<std::optional<Msg>> next = std::optional(std::move(*read));
    Result<> handled;
    while (handled && next && *next) {
      const ThrottleGuard guard = throttle_.record_inbound();
      if ((*next)->is_command() && heartbeat.is_backlogged()) {
        // The writer gets a turn first, so that only a peer that is not reading misses a PONG.
        const auto delivered = co_await deliver();
        if (!delivered) co_return delivered.error();
        co_await async::yield_now();
      }
      handled = handle_incoming_from_network(std::move(**next));
      const bool should_yield = guard.should_throttle();
      if (should_yield || arrived_.size() >= delivery_limit) {
        const auto delivered = co_await deliver();
        if (!delivered) co_return delivered.error();
        if (should_yield) co_await async::yield_now();
      }
      if (handled) next = protocol_handler_.read_buffered_frame();
    }
    // What arrived before a fault is handed on first.
    const auto delivered = co_await deliver();
    if (!delivered) co_return delivered.error();
    if (!handled) co_return handled.error();
    if (!next) co_return next.error();
  }
}

Result<> DataPath::handle_incoming_from_network(Msg frame) {
  TARNEL_TRY(count_towards_message(frame));
  if (frame.is_command())
    return protocol_handler_.heartbeat().process_heartbeat_command_impl(frame);
  accumulate_pipe_frame(std::move(frame));
  return {};
}

void DataPath::start_delivery() {
  const bool announces = !unfinished_.empty() && !is_unfinished_announced_;
  is_unfinished_announced_ = !unfinished_.empty();
  std::vector<Frames> messages = std::exchange(arrived_, {});
  // Frames split off the read buffer share its reference count, which the socket's thread and this
  // one would otherwise change in turn, message after message.
  if (!is_beside_socket_) take_own_bytes(messages);
  delivery_ = socket_logic_.handle_pipe_event(
      core_pipe_read_id_,
      PipeMessageReceived{core_pipe_read_id_, std::move(messages), announces, give_up_});
}

bool DataPath::has_news() const {
  return !arrived_.empty() || (!unfinished_.empty() && !is_unfinished_announced_);
}

Task<Result<>> DataPath::deliver() {
  if (!has_news()) co_return {};
  start_delivery();
  Heartbeat& heartbeat = protocol_handler_.heartbeat();
  const bool is_held_up = !delivery_->poll();
  if (is_held_up) heartbeat.set_reading(false);
  auto delivered = co_await *delivery_;
  delivery_.reset();
  if (is_held_up) heartbeat.set_reading(true);
  if (!delivered) {
    TARNEL_ERROR("Fatal error from ISocket::handle_pipe_event. Shutting down connection.")
        .with("sca_handle", sca_handle_, "pipe_id", core_pipe_read_id_, "error", delivered.error());
  }
  co_return delivered;
}

Task<> DataPath::finish_delivery() {
  if (!delivery_ && arrived_.empty()) co_return;
  auto last_chance = async::sleep(stopped_delivery_limit);
  while (delivery_ || !arrived_.empty()) {
    if (!delivery_) start_delivery();
    if (!give_up_.is_cancelled() && co_await async::select(*delivery_, last_chance) == 1) {
      give_up_.cancel();
      continue;
    }
    std::ignore = co_await *delivery_;
    delivery_.reset();
  }
}

Result<> DataPath::count_towards_message(const Msg& frame) {
  if (frame.is_command()) {
    // The frames held so far keep their read buffers alive, with any commands between them.
    if (unfinished_frames_ != 0) unfinished_bytes_ += sizeof frame + frame.size();
  } else if (frame.is_more()) {
    ++unfinished_frames_;
    unfinished_bytes_ += frame.size();
  } else {
    unfinished_frames_ = unfinished_bytes_ = 0;
  }
  if (unfinished_frames_ > max_unfinished_message_frames ||
      unfinished_bytes_ > max_unfinished_message_bytes) {
    return fail(ZmqError::ResourceLimitReached);
  }
  return {};
}

Task<Result<>> DataPath::run_outbound() {
  Heartbeat& heartbeat = protocol_handler_.heartbeat();
  auto next = rx_from_core_.recv();
  Batch batch;
  while (!batch.is_last) {
    const std::size_t ready = co_await async::select(next, heartbeat);
    if (heartbeat.poll()) batch.messages.push_back(heartbeat.take());
    if (ready == 0) gather(next, batch);
    heartbeat.on_writing();
    TARNEL_CO_TRY(co_await protocol_handler_.write_data_msgs(batch.messages));
    batch.messages.clear();
    heartbeat.on_written();
    if (std::exchange(batch.should_yield, false)) co_await async::yield_now();
  }
  co_await protocol_handler_.wait_until_sent();
  co_return {};
}

/// Adds the message that `next` holds and those that are waiting behind it.
void DataPath::gather(PipeReceiver::Recv& next, Batch& batch) {
  std::size_t size = 0;
  do {
    std::optional<Frames> message = next.take();
    batch.is_last = !message;
    if (batch.is_last) return;
    for (const Msg& frame : *message) size += frame.size();
    batch.messages.push_back(std::move(*message));
    batch.should_yield = throttle_.record_outbound().should_throttle();
  } while (!batch.should_yield && size < shared_write_size && next.poll());
}

}  // namespace tarnel
