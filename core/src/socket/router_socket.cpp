// A ROUTER's receiving side, options and identities.

#include "socket/router_socket.hpp"

#include <charconv>

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::router_socket";

// Sending finds a peer by name in `router_map_`, and receiving finds a name by pipe in
// `identity_by_pipe_`. Both must hold the same name for a pipe, or an answer addressed to a
// received identity would not find its sender. Names with this prefix are the fallback for a peer
// that offers no usable one. A peer can announce such a name too, so the prefix alone proves
// nothing.
constexpr std::string_view placeholder_prefix = "pipe:";

Blob placeholder_identity(PipeId pipe_read_id) {
  return Blob(fmt::format("{}{}", placeholder_prefix, pipe_read_id));
}

/// The pipe whose placeholder `identity` is, if it is one.
std::optional<PipeId> placeholder_owner(const Blob& identity) {
  const std::string_view text = identity.view();
  if (!text.starts_with(placeholder_prefix)) return std::nullopt;
  PipeId pipe_read_id = 0;
  std::from_chars(text.begin() + placeholder_prefix.size(), text.end(), pipe_read_id);
  // Rebuilding the name checks what the ignored parse result does not. "pipe:7" gives 7 and
  // matches; "pipe:07" and "pipe:7x" also give 7 but rebuild to "pipe:7" and are refused. Without
  // digits, or with a number too large, the zero stays, and "pipe:0" differs from the text.
  return placeholder_identity(pipe_read_id) == identity ? std::optional(pipe_read_id)
                                                        : std::nullopt;
}

/// What the core has recorded of a connection.
struct ConnectionFacts {
  Handle id;
  // Empty when the record holds no type; `update_peer_identity` then leaves the delimiter
  // Optional.
  std::string socket_type;
  bool identity_is_user_name;
};

std::optional<ConnectionFacts> facts_of(const SocketCore& core, PipeId pipe_read_id) {
  const auto state = core.core_state.read();
  // The record belongs to the core state, so its values are copied out while `state` is still in
  // scope.
  const EndpointInfo* record = state->find_connection(pipe_read_id);
  if (!record) return std::nullopt;
  return ConnectionFacts{record->handle_id, record->peer_socket_type.value_or(""),
                         record->identity_is_user_name};
}

}  // namespace

Result<std::optional<RoutedMessage>> RouterSocket::process_incoming_zmtp_message(
    PipeId pipe_read_id, Frames frames) {
  std::vector<RoutedMessage> items;
  // One message in gives one item out, so `front` is valid once this has succeeded.
  TARNEL_TRY(process_incoming_messages(pipe_read_id, std::span(&frames, 1), items));
  return std::move(items.front());
}

Result<> RouterSocket::process_incoming_messages(PipeId pipe_read_id, std::span<Frames> messages,
                                                 std::vector<RoutedMessage>& items) {
  const std::optional<Origin> known = identity_by_pipe_.get(pipe_read_id);
  // A pipe without an entry still gets its messages through, under its placeholder and with the
  // default Delimiter::Optional.
  const Origin origin = known ? *known : Origin{placeholder_identity(pipe_read_id)};
  for (Frames& frames : messages) {
    if (!known) {
      TARNEL_WARN("Router: Identity for pipe not found, using placeholder for incoming message.")
          .with("handle", handle_, "pipe_id", pipe_read_id);
    }
    bool has_delimiter = false;
    // With Never, an empty first frame is payload and stays. With Optional it is taken as the
    // delimiter if present. With Expected its absence is logged, but the message is delivered all
    // the same.
    if (framing_table_.is_auto() && origin.delimiter != Delimiter::Never) {
      has_delimiter = starts_with_delimiter(frames);
      if (!has_delimiter && origin.delimiter == Delimiter::Expected) {
        TARNEL_WARN("ROUTER: Expected empty delimiter from REQ/DEALER peer, but not found.")
            .with("handle", handle_, "pipe_id", pipe_read_id);
      }
    }
    // The identity takes the delimiter's place, so that no frame moves.
    Msg identity = Msg::from_bytes(origin.identity.bytes(), MsgFlags::MORE);
    // From a peer named A, an empty frame and "hi" become A and "hi", still two frames; "hi" alone
    // becomes A and "hi" by insertion.
    if (has_delimiter) {
      frames.front() = std::move(identity);
    } else {
      frames.insert(frames.begin(), std::move(identity));
    }
    items.push_back(RoutedMessage{std::move(frames)});
  }
  return {};
}

Frames RouterSocket::transform_qitem_to_app_frames(RoutedMessage message) {
  Frames frames = std::move(message.frames);
  // The identity was created with MORE. If it is the only frame, nothing else would end the
  // message. There is at least that frame, so `back` is valid.
  frames.back().set_more(false);
  return frames;
}

Task<Result<>> RouterSocket::set_pattern_option(std::int32_t option, std::string value) {
  if (option != option::ROUTER_MANDATORY) co_return framing_table_.set_option(option, value);
  co_return core_->update_core_option([&](SocketOptions& options) -> Result<> {
    // Parsing comes before the assignment, so a malformed value returns its error and leaves the
    // option as it was.
    const auto is_mandatory = parse_flag_option(value, option);
    TARNEL_TRY(is_mandatory);
    options.router_mandatory = *is_mandatory;
    return {};
  });
}

Task<Result<std::string>> RouterSocket::get_pattern_option(std::int32_t option) {
  if (option != option::ROUTER_MANDATORY) co_return framing_table_.get_option(option);
  co_return to_bytes(core_->option(&SocketOptions::router_mandatory));
}

Task<Result<bool>> RouterSocket::process_command(Command command) {
  co_return close_queue_on_stop(command);
}

Task<> RouterSocket::pipe_attached(PipeId pipe_read_id, PipeId /*pipe_write_id*/,
                                   std::optional<Blob> peer_identity) {
  const auto facts = facts_of(*core_, pipe_read_id);
  const PeerRef peer = remember_peer(pipe_read_id);
  // Without both there is nothing to route to, so the pipe gets no permit and no entry in either
  // map.
  if (!facts || !peer) {
    TARNEL_WARN(
        "ROUTER pipe_attached: Endpoint URI or Connection ID not found. Maps not fully updated.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
    co_return;
  }
  const Blob identity = peer_identity && !peer_identity->empty()
                            ? *peer_identity
                            : placeholder_identity(pipe_read_id);
  TARNEL_DEBUG("ROUTER attaching connection")
      .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri)
      .with("identity_to_use", identity, "conn_id", facts->id);
  // This must precede `add_peer`: a peer already going by this pipe's placeholder would otherwise
  // share the name with it.
  reclaim_placeholder(pipe_read_id);
  // The permit comes first, so that the peer can be sent to as soon as it can be found.
  pipe_send_coordinator_.add_pipe(pipe_read_id);
  router_map_.add_peer(identity, peer);
  // The delimiter starts as Optional here; `update_peer_identity` settles it from the peer's type.
  identity_by_pipe_.insert_or_assign(pipe_read_id, {identity});
}

/// Peers may have announced this pipe's placeholder before the pipe existed. They get their own.
void RouterSocket::reclaim_placeholder(PipeId pipe_read_id) {
  // If pipe 4 announced "pipe:9" before pipe 9 existed, attaching pipe 9 renames pipe 4 to
  // "pipe:4" in both maps. Only the name in its Origin changes, so its delimiter rule survives.
  for (const PipeId squatter : router_map_.pipes_going_by(placeholder_identity(pipe_read_id))) {
    const Blob own = placeholder_identity(squatter);
    const std::string type = facts_of(*core_, squatter).value_or(ConnectionFacts{}).socket_type;
    router_map_.update_peer(own, {find_peer(squatter), &RouterSendStrategy::for_peer(type)});
    identity_by_pipe_.update(squatter, [&](Origin& origin) { origin.identity = own; });
  }
}

/// Only an identity that both connections have announced passes from one to the other.
bool RouterSocket::belongs_to_another(const Blob& identity,
                                      const router::PeerInfo& newcomer) const {
  const PipeId newcomer_id = newcomer.peer->pipe_read_id;
  // The placeholder of a pipe that exists is reserved for that pipe, which may itself take it. One
  // whose pipe does not exist is treated like any other name, and `reclaim_placeholder` settles
  // the matter if that pipe attaches later.
  if (const auto owner = placeholder_owner(identity); owner && find_peer(*owner)) {
    return *owner != newcomer_id;
  }
  // A newcomer going by user name is refused a name already in use, and an announced name is
  // refused if its holder goes by user name. When pipe 3 and then pipe 5 both announce "A",
  // neither test applies and pipe 5 may have it.
  if (newcomer.goes_by_user_name) return !router_map_.pipes_going_by(identity).empty();
  const auto holder = router_map_.get_peer_info_for_identity(identity);
  return holder && holder->goes_by_user_name;
}

Task<> RouterSocket::update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) {
  const auto facts = facts_of(*core_, pipe_read_id);
  const PeerRef peer = find_peer(pipe_read_id);
  if (!facts || !peer) {
    TARNEL_WARN(
        "ROUTER update_peer_identity: Endpoint URI not found for pipe. Cannot update identity "
        "maps.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id);
    co_return;
  }
  const std::string& type = facts->socket_type;
  router::PeerInfo info{peer, &RouterSendStrategy::for_peer(type), facts->identity_is_user_name};
  // A peer as a rule sets no identity; one that another peer holds is a clash.
  const bool has_none = !identity || identity->empty();
  // `has_none` is tested first because `identity` may hold nothing to dereference.
  if (has_none || belongs_to_another(*identity, info)) {
    TARNEL_LOG(
        has_none ? log::Level::Debug : log::Level::Warn,
        "ROUTER update_peer_identity: No valid new ZMTP identity provided, using placeholder.")
        .with("handle", handle_, "pipe_read_id", pipe_read_id, "uri", peer->uri);
    identity = placeholder_identity(pipe_read_id);
    // The placeholder is not a user name. Left set, the flag would make `belongs_to_another` treat
    // it as one.
    info.goes_by_user_name = false;
  }
  TARNEL_DEBUG("ROUTER updating peer identity")
      .with("handle", handle_, "pipe_read_id", pipe_read_id, "new_identity", *identity);

  Origin origin{*identity};
  // Types not named here, and an unrecorded one, keep Optional.
  if (type == "REQ" || type == "DEALER") origin.delimiter = Delimiter::Expected;
  if (type == "ROUTER") origin.delimiter = Delimiter::Never;
  // This replaces whatever `pipe_attached` stored, now with the strategy for the peer's type. The
  // second map gets the same name, so that both directions agree.
  router_map_.update_peer(*identity, std::move(info));
  identity_by_pipe_.insert_or_assign(pipe_read_id, std::move(origin));
}

/// A message that `send` has begun for this peer ends with its next frame.
Task<> RouterSocket::pipe_detached(PipeId pipe_read_id) {
  TARNEL_DEBUG("ROUTER detaching pipe").with("handle", handle_, "pipe_read_id", pipe_read_id);
  // Once the peer is forgotten, `belongs_to_another` no longer reserves this pipe's placeholder.
  forget_peer(pipe_read_id);
  router_map_.remove_peer_by_read_pipe(pipe_read_id);
  identity_by_pipe_.remove(pipe_read_id);
  pipe_send_coordinator_.remove_pipe(pipe_read_id);
  co_return;
}

}  // namespace tarnel
