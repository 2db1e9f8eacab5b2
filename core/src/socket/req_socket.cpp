#include "socket/req_socket.hpp"

#include "log/log.hpp"
#include "socket/patterns/framing.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::req_socket";

constexpr ChoiceWording choice_wording{"Socket terminated while waiting for peer"};

}  // namespace

bool ReqSocket::State::is_open(const Peer& peer) const {
  const auto pipe = pipes.find(peer.pipe_read_id);
  return pipe != pipes.end() && !pipe->second.is_closed;
}

bool ReqSocket::State::is_target(PipeId pipe_read_id) const {
  return request.target && request.target->pipe_read_id == pipe_read_id;
}

bool ReqSocket::State::accepts_start(PipeId pipe_read_id) const {
  return is_target(pipe_read_id) && request.progress == Progress::NotBegun;
}

/// The `Sending` phase of one `send`. If that fails or is cancelled, its request ends.
class ReqSocket::SendTurn {
 public:
  explicit SendTurn(ReqSocket& socket) : socket_(socket) {
    auto state = socket_.request_state_.lock();
    is_held_ = state->phase == ReqState::ReadyToSend || state->phase == ReqState::PeerLost;
    if (is_held_) state->phase = ReqState::Sending;
  }
  SendTurn(const SendTurn&) = delete;
  ~SendTurn() {
    if (is_held_) socket_.end_request(*socket_.request_state_.lock());
  }

  bool is_held() const { return is_held_; }

  void address_to(PeerRef peer) { socket_.request_state_.lock()->request.target = std::move(peer); }

  void commit() {
    auto state = socket_.request_state_.lock();
    state->phase = ReqState::ExpectingReply;
    socket_.end_if_unanswerable(*state);
    is_held_ = false;
  }

 private:
  ReqSocket& socket_;
  bool is_held_;
};

Task<Result<>> ReqSocket::send(Msg msg) {
  TARNEL_CO_TRY(check_running());
  if (msg.is_more()) {
    msg.set_more(false);
    TARNEL_TRACE("REQ send: Cleared MORE flag from user-provided message.").with("handle", handle_);
  }
  SendTurn turn(*this);
  if (!turn.is_held()) {
    co_return fail(ZmqError::InvalidState, "REQ socket must call send() before sending again");
  }
  const auto chosen = co_await choose_peer(*core_, load_balancer_, choice_wording);
  TARNEL_CO_TRY(chosen);
  turn.address_to(chosen->peer);

  Frames request = frames_of(delimiter_frame(true));
  request.push_back(std::move(msg));
  auto sent = co_await chosen->connection->send_multipart(std::move(request));
  if (sent) turn.commit();
  if (sent || !sent.error().is(ZmqError::ConnectionClosed)) co_return sent;
  load_balancer_.remove_connection(*chosen->peer);
  co_return fail(ZmqError::HostUnreachable,
                 fmt::format("REQ: Connection to {} closed during send", chosen->peer->uri));
}

Task<Result<>> ReqSocket::send_multipart(Frames /*frames*/) {
  TARNEL_WARN(
      "REQ socket: send_multipart() called. REQ sockets should use send() for single-part "
      "requests.")
      .with("handle", handle_);
  co_return fail(
      ZmqError::UnsupportedFeature,
      "REQ sockets use send() for single-part requests. Use DEALER for general multipart "
      "messaging.");
}

template <class T>
Task<Result<T>> ReqSocket::await_reply(std::uint64_t serial, Take<T> take) {
  while (true) {
    auto changed = reply_notifier_.notified();
    {
      auto state = request_state_.lock();
      if (state->serial == serial) {
        if (auto taken = (this->*take)(*state)) co_return std::move(*taken);
      }
      if (state->serial != serial) {
        TARNEL_WARN(
            "REQ recv: Notifier signaled, no immediate message. State is ReadyToSend (likely peer "
            "disconnect or request aborted).");
        if (state->phase == ReqState::PeerLost) state->phase = ReqState::ReadyToSend;
        co_return fail(ZmqError::ConnectionClosed);
      }
    }
    co_await changed;
  }
}

template <class T>
Task<Result<T>> ReqSocket::receive(std::string_view refusal, Take<T> take) {
  const auto serial = outstanding_request(refusal);
  TARNEL_CO_TRY(serial);
  const TimeLimit limit = core_->hot_options().rcvtimeo();
  auto outcome = co_await async::timeout(limit, core_->closing, await_reply(*serial, take));
  if (outcome) co_return std::move(*outcome);

  if (auto state = request_state_.lock(); state->serial == *serial) end_request(*state);
  if (outcome.error() == async::Interrupted::TimedOut) co_return ran_out_of(limit);
  TARNEL_DEBUG("REQ recv: Notifier signaled, core not running. Exiting due to close.");
  co_return fail(ZmqError::ConnectionClosed);
}

Task<Result<Msg>> ReqSocket::recv() {
  return receive("REQ socket must call send() before receiving", &ReqSocket::take_frame);
}

Task<Result<Frames>> ReqSocket::recv_multipart() {
  return receive("REQ socket must call send() before receiving reply", &ReqSocket::take_message);
}

/// The serial of the request whose reply may now be received.
Result<std::uint64_t> ReqSocket::outstanding_request(std::string_view refusal) {
  TARNEL_TRY(check_running());
  auto state = request_state_.lock();
  if (state->phase == ReqState::ExpectingReply) return state->serial;
  if (state->phase != ReqState::PeerLost) return fail(ZmqError::InvalidState, refusal);
  state->phase = ReqState::ReadyToSend;
  return fail(ZmqError::ConnectionClosed);
}

std::optional<Msg> ReqSocket::take_frame(State& state) {
  Request& request = state.request;
  if (request.progress != Progress::Complete) return std::nullopt;
  std::optional<Msg> frame = std::exchange(request.is_handed_out, true)
                                 ? unread_frames_.next()
                                 : unread_frames_.start(std::move(request.reply));
  if (!frame->is_more()) end_request(state);
  return frame;
}

std::optional<Frames> ReqSocket::take_message(State& state) {
  if (unread_frames_.abandon()) {
    state.request = {.target = state.request.target};
    end_if_unanswerable(state);
  }
  if (state.request.progress != Progress::Complete) return std::nullopt;
  Frames reply = std::move(state.request.reply);
  end_request(state);
  return reply;
}

void ReqSocket::end_if_unanswerable(State& state) {
  if (state.phase != ReqState::ExpectingReply || state.request.progress == Progress::Complete)
    return;
  const Peer& target = *state.request.target;
  if (state.is_open(target)) return;
  TARNEL_WARN(
      "Target REP peer detached while REQ was expecting reply. Resetting state and notifying recv.")
      .with("handle", handle_, "pipe_id", target.pipe_read_id, "uri", target.uri);
  end_request(state, ReqState::PeerLost);
}

void ReqSocket::end_request(State& state, ReqState next) {
  state.phase = next;
  state.request = {};
  ++state.serial;
  unread_frames_.reset();
  reply_notifier_.notify_all();
}

Task<Result<bool>> ReqSocket::process_command(Command command) {
  // Waiting receives were released when the socket began to close.
  co_return std::holds_alternative<Stop>(command);
}

Task<Result<>> ReqSocket::handle_pipe_event(PipeId pipe_read_id, Command event) {
  const PeerRef source = find_peer(pipe_read_id);
  auto* received = std::get_if<PipeMessageReceived>(&event);
  if (received && !source) {
    for (const Frames& message : received->messages) {
      for (std::size_t i = 0; i < message.size(); ++i) {
        TARNEL_WARN("REQ received reply from unknown pipe (no URI mapping). Dropping frame.")
            .with("handle", handle_, "pipe_id", pipe_read_id);
      }
    }
  } else if (received) {
    for (Frames& message : received->messages) accept_message(*source, std::move(message));
    if (received->next_has_begun) note_message_begun(*source);
  } else if (source && std::holds_alternative<PipeClosedByPeer>(event)) {
    // This is all that a connector hears of an in-process binder that has closed.
    auto state = request_state_.lock();
    state->pipes[pipe_read_id].is_closed = true;
    end_if_unanswerable(*state);
  }
  co_return {};
}

/// A message is judged by the moment its first frame arrived: only the target's, begun while the
/// request awaits its reply, is the reply.
void ReqSocket::note_message_begun(const Peer& source) {
  auto state = request_state_.lock();
  PipeState& pipe = state->pipes[source.pipe_read_id];
  if (std::exchange(pipe.is_mid_message, true)) return;
  pipe.accepted_for.reset();
  if (!state->accepts_start(source.pipe_read_id)) return;
  state->request.progress = Progress::Arriving;
  pipe.accepted_for = state->serial;
}

void ReqSocket::accept_message(const Peer& source, Frames message) {
  auto state = request_state_.lock();
  Request& request = state->request;
  PipeState& pipe = state->pipes[source.pipe_read_id];
  const bool is_reply = std::exchange(pipe.is_mid_message, false)
                            ? pipe.accepted_for == state->serial &&
                                  state->is_target(source.pipe_read_id) &&
                                  request.progress == Progress::Arriving
                            : state->accepts_start(source.pipe_read_id);
  pipe.accepted_for.reset();
  if (!is_reply) {
    for (std::size_t i = 0; i < message.size(); ++i) {
      TARNEL_WARN("REQ received reply from unexpected peer or in wrong state. Dropping frame.")
          .with("handle", handle_, "source_pipe_id", source.pipe_read_id, "source_uri", source.uri);
    }
    return;
  }
  request.progress = Progress::Complete;
  request.reply = std::move(message);

  if (strip_delimiter(request.reply)) {
    TARNEL_TRACE("REQ: Stripped empty ZMTP delimiter from incoming reply.")
        .with("handle", handle_, "pipe_id", source.pipe_read_id);
  } else {
    TARNEL_WARN(
        "REQ: Incoming ZMTP reply from pipe did not start with an empty delimiter as expected from "
        "REP.")
        .with("handle", handle_, "pipe_id", source.pipe_read_id);
  }
  reply_notifier_.notify_all();
}

Task<> ReqSocket::pipe_attached(PipeId pipe_read_id, PipeId /*pipe_write_id*/,
                                std::optional<Blob> /*peer_identity*/) {
  const PeerRef peer = remember_peer(pipe_read_id);
  if (!peer) {
    TARNEL_WARN("REQ pipe_attached: Endpoint URI not found. Maps not updated.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
    co_return;
  }
  TARNEL_DEBUG("REQ attaching connection")
      .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
  request_state_.lock()->pipes.try_emplace(pipe_read_id);
  load_balancer_.add_connection(peer);
}

Task<> ReqSocket::update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) {
  return ignore_identity(log_target, "update_peer_identity called, REQ socket ignores it.",
                         pipe_read_id, std::move(identity));
}

Task<> ReqSocket::pipe_detached(PipeId pipe_read_id) {
  TARNEL_DEBUG("REQ detaching pipe").with("handle", handle_, "pipe_read_id", pipe_read_id);
  if (const PeerRef peer = forget_peer(pipe_read_id)) load_balancer_.remove_connection(*peer);
  auto state = request_state_.lock();
  state->pipes.erase(pipe_read_id);
  end_if_unanswerable(*state);
  co_return;
}

}  // namespace tarnel
