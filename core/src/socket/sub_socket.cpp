/*
 * Keeps a trie of subscribed topics, drops incoming messages whose first frame matches none of
 * them, and passes subscription changes on to the attached peers. A newly attached peer is sent
 * the current topics by a task of its own, and a latch stored under the peer's pipe id is set when
 * that task ends. Later changes wait for the latch before they use the same connection. Failed
 * sends to peers are logged and do not fail the option call that caused them.
 */
#include "socket/sub_socket.hpp"

#include "async/select.hpp"
#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::sub_socket";

Msg construct_subscription_message(bool subscribe, std::string_view topic) {
  // The first byte is 1 to subscribe or 0 to cancel, and the topic follows: subscribing to "ab"
  // gives the bytes 01 61 62. The count-and-character constructor keeps the zero byte, which would
  // end a C string.
  return Msg::copy_of(std::string(1, subscribe ? '\x01' : '\x00').append(topic));
}

}  // namespace

/// Sets a replay's latch when destroyed, also when its task is aborted or never runs.
class SubSocket::ReplayEnd {
 public:
  explicit ReplayEnd(std::shared_ptr<async::Latch> replayed) : replayed_(std::move(replayed)) {}
  ReplayEnd(ReplayEnd&&) = default;
  ReplayEnd& operator=(ReplayEnd&&) = delete;
  ~ReplayEnd() {
    // A moved-from guard holds null, so of all the objects a latch passes through, only the last
    // one sets it.
    if (replayed_) replayed_->set();
  }

 private:
  std::shared_ptr<async::Latch> replayed_;
};

Task<Result<>> SubSocket::send(Msg /*msg*/) { return send_multipart({}); }

Task<Result<>> SubSocket::send_multipart(Frames /*frames*/) {
  co_return fail(ZmqError::InvalidState, "SUB sockets cannot send data messages");
}

Task<Result<>> SubSocket::set_option(std::int32_t option, std::string value) {
  if (option == option::SUBSCRIBE || option == option::UNSUBSCRIBE) {
    return set_pattern_option(option, std::move(value));
  }
  return ReceivingSocket::set_option(option, std::move(value));
}

Task<Result<>> SubSocket::set_pattern_option(std::int32_t option, std::string topic) {
  if (option == option::SUBSCRIBE) {
    TARNEL_DEBUG("Subscribing to topic").with("handle", handle_, "topic", debug(topic));
    // The trie changes before the peers are listed, while an attaching peer is remembered before
    // its topics are read. So a peer that attaches meanwhile either finds this topic in its replay
    // or is in the list.
    subscriptions_.subscribe(topic);
    co_await send_subscription_command_to_all(topic, true);
  } else if (option == option::UNSUBSCRIBE) {
    TARNEL_DEBUG("Unsubscribing from topic").with("handle", handle_, "topic", debug(topic));
    // When the trie returns false, nothing is sent and the call still succeeds.
    if (subscriptions_.unsubscribe(topic)) co_await send_subscription_command_to_all(topic, false);
  } else {
    // `set_option` forwards only the two options handled above, but this method is public, so a
    // direct call can arrive here with another one.
    co_return fail(ZmqError::UnsupportedOption, option);
  }
  co_return {};
}

Task<> SubSocket::send_subscription_command_to_all(std::string topic, bool subscribe) {
  const std::vector<PeerRef> peers = attached_peers();
  if (peers.empty()) {
    TARNEL_TRACE("Subscription command (all): No peer URIs to send to.").with("handle", handle_);
    co_return;
  }
  // Built once and copied for each peer, because a send consumes the message it is given.
  const Msg message = construct_subscription_message(subscribe, topic);
  std::vector<Task<>> sends;
  sends.reserve(peers.size());
  for (const PeerRef& peer : peers)
    sends.push_back(send_subscription_command_to_uri(peer, message));
  co_await async::join_all(std::move(sends));
  TARNEL_DEBUG("Sent subscription command to all known peer URIs.")
      .with("handle", handle_, "command", subscribe ? "SUB" : "CANCEL")
      .with("topic", debug(topic), "num_peers", peers.size());
}

Task<> SubSocket::send_subscription_command_to_uri(PeerRef peer, Msg message) {
  // The latch is awaited outside the lock on `replays_`, through a shared pointer that keeps it
  // alive even if a detach erases the entry. The connection is looked up only after the wait,
  // since the peer may have gone by then.
  if (const auto replayed = replay_to(peer->pipe_read_id)) co_await replayed->wait();
  const auto connection = core_->connection_to(*peer);
  if (!connection) {
    TARNEL_WARN(
        "SUB: No ISocketConnection found for URI during subscription command send. Peer might have "
        "detached.")
        .with("handle", handle_, "uri", peer->uri);
    co_return;
  }
  // The result is dropped because the helper has already logged a failure, and one unreachable
  // peer must not fail the subscription for the others.
  std::ignore =
      co_await send_subscription_command_via_iface(handle_, *peer, *connection, std::move(message));
}

// Uses no member, so that a replay task can call it without holding the socket. `peer` and
// `connection` are references, and the caller must keep both alive until the send has ended.
Task<Result<>> SubSocket::send_subscription_command_via_iface(Handle handle, const Peer& peer,
                                                              ISocketConnection& connection,
                                                              Msg message) {
  auto sent = co_await connection.send_message(std::move(message));
  if (sent) {
    TARNEL_TRACE("Sent subscription command to URI").with("handle", handle, "uri", peer.uri);
  } else {
    TARNEL_WARN("Failed to send subscription command to URI")
        .with("handle", handle, "uri", peer.uri, "error", sent.error());
  }
  co_return sent;
}

std::shared_ptr<async::Latch> SubSocket::replay_to(PipeId pipe_read_id) const {
  const auto replays = replays_.lock();
  const auto found = replays->find(pipe_read_id);
  return found == replays->end() ? nullptr : found->second;
}

Result<std::optional<Frames>> SubSocket::process_incoming_zmtp_message(PipeId pipe_read_id,
                                                                       Frames frames) {
  // There must be at least one frame. The topic is only a view into it, so it is used before the
  // frames are returned.
  const std::string_view topic = frames.front().view();
  if (subscriptions_.matches(topic)) return frames;
  TARNEL_TRACE("SUB: Message dropped (no subscription match).")
      .with("handle", handle_, "pipe_id", pipe_read_id, "topic", debug(topic));
  // A filtered message is a success without a value, not an error.
  return std::nullopt;
}

Task<> SubSocket::pipe_attached(PipeId pipe_read_id, PipeId /*pipe_write_id*/,
                                std::optional<Blob> /*peer_identity*/) {
  // Whoever finds the peer must also find its replay, to wait for it.
  auto replayed = std::make_shared<async::Latch>();
  replays_.lock()->insert_or_assign(pipe_read_id, replayed);
  // From here every way out sets the latch: the early return below, a replay that is not needed or
  // not possible, and the end of the spawned task. Without that, later subscription changes would
  // wait for this peer forever.
  ReplayEnd end(std::move(replayed));
  const PeerRef peer = remember_peer(pipe_read_id);
  if (!peer) {
    replays_.lock()->erase(pipe_read_id);
    TARNEL_WARN(
        "SUB pipe_attached: Could not find endpoint_uri for pipe_read_id. Cannot update map or "
        "send initial subscriptions.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
    co_return;
  }
  TARNEL_DEBUG("SUB attaching connection")
      .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
  start_replay(peer, std::move(end));
}

// Takes over `end`. The early returns destroy it, which lets waiting senders go on at once;
// otherwise it moves into the task.
void SubSocket::start_replay(PeerRef peer, ReplayEnd end) {
  std::vector<std::string> topics = subscriptions_.get_all_topics();
  if (topics.empty()) return;
  TARNEL_DEBUG("Sending existing subscriptions to newly attached peer.")
      .with("handle", handle_, "uri", peer->uri, "num_topics", topics.size());
  auto connection = core_->connection_to(*peer);
  if (!connection) {
    TARNEL_WARN(
        "SUB pipe_attached: Connection interface not found for URI. Skipping subscription sync.")
        .with("handle", handle_, "uri", peer->uri);
    return;
  }
  core_->home.spawn(replay_subscriptions(handle_, std::move(peer), std::move(connection),
                                         std::move(topics), std::move(end)));
}

// The parameters live in the coroutine's frame, as the task can outlast the call that started it.
// The unnamed `ReplayEnd` is among them, so the latch is not set before the loop is over.
Task<> SubSocket::replay_subscriptions(Handle handle, PeerRef peer,
                                       std::shared_ptr<ISocketConnection> connection,
                                       std::vector<std::string> topics, ReplayEnd /*end*/) {
  for (const std::string& topic : topics) {
    const auto sent = co_await send_subscription_command_via_iface(
        handle, *peer, *connection, construct_subscription_message(true, topic));
    if (sent) continue;
    TARNEL_WARN("Aborting subscription sync due to send error.")
        .with("handle", handle, "uri", peer->uri);
    break;
  }
}

Task<> SubSocket::update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) {
  return ignore_identity(
      log_target,
      "update_peer_identity called, but SUB socket does not use peer identities. Ignoring.",
      pipe_read_id, std::move(identity));
}

Task<> SubSocket::pipe_detached(PipeId pipe_read_id) {
  TARNEL_DEBUG("SUB detaching pipe").with("handle", handle_, "pipe_read_id", pipe_read_id);
  // Erasing the entry does not set the latch. A sender that already waits has its own pointer and
  // wakes when the replay ends.
  replays_.lock()->erase(pipe_read_id);
  if (const PeerRef peer = forget_peer(pipe_read_id)) {
    TARNEL_TRACE("SUB removed endpoint_uri mapping for detached pipe")
        .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
  }
  co_return;
}

}  // namespace tarnel
