#include "socket/core/event_processor.hpp"

#include "log/log.hpp"
#include "sessionx/iface.hpp"
#include "socket/core/inproc_binder.hpp"
#include "socket/core/pipe_manager.hpp"
#include "socket/core/reconnect.hpp"
#include "socket/core/shutdown.hpp"
#include "transport/endpoint.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::core::event_processor";

/// Ends a connection that the socket has no use for. No record of it is made.
Task<> turn_away(Handle handle, const NewConnectionEstablished& event) {
  if (event.connection_iface) {
    const auto closed = co_await event.connection_iface->close_connection();
    if (!closed) {
      TARNEL_ERROR("Error closing orphaned new connection: {}", closed.error())
          .with("handle", handle, "new_conn_uri", event.endpoint_uri);
    }
  }
  if (const auto* session = std::get_if<ViaSca>(&event.interaction_model)) {
    session->sca_mailbox.try_send(Stop());
  }
}

/// Ends and cleans up a connection whose URI has come back.
Task<> replace_connection(CoreActor& actor, EndpointInfo old) {
  TARNEL_WARN("Overwrote existing EndpointInfo for NewConnection (SCA).")
      .with("handle", actor.handle, "uri", old.endpoint_uri);
  std::ignore = co_await old.connection_iface->close_connection();
  co_await old.mailbox.abandoned();

  // A TCP newcomer leads to the same peer and takes the old one's place. An IPC one has only been
  // given the descriptor number of a connection that was lost.
  std::optional<ZmqError> loss;
  if (old.endpoint_uri.starts_with(ipc_prefix)) loss.emplace(ZmqError::ConnectionClosed);
  const ActorStopping stopped{old.handle_id, ActorType::Session, actor.handle, old.endpoint_uri,
                              loss};
  const auto lost = co_await cleanup_stopped_child_resources(actor, stopped);
  if (lost) schedule_reconnect(actor.core, *lost);
}

/// One TCP address can be a listener of this socket, a place it has connected to, and the origin of
/// a connection to each of its listeners, all at once.
bool can_coexist(const EndpointInfo& holder, const EndpointInfo& newcomer) {
  if (holder.is_listener()) return true;
  if (!holder.endpoint_uri.starts_with(tcp_prefix)) return false;
  if (holder.is_outbound_connection != newcomer.is_outbound_connection) return true;
  return !holder.is_outbound_connection &&
         holder.target_endpoint_uri != newcomer.target_endpoint_uri;
}

/// Frees a key for the connection.
Task<std::string> claim_key(CoreActor& actor, const EndpointInfo& newcomer) {
  const std::string& uri = newcomer.endpoint_uri;
  auto holder = actor.core.record_under(uri);
  if (holder && can_coexist(*holder, newcomer)) co_return newcomer.spare_key();
  if (holder) co_await replace_connection(actor, std::move(*holder));
  co_return uri;
}

EndpointInfo make_record(const SocketCore& core, const NewConnectionEstablished& event,
                         const ViaSca& session, const PipeSender& pipe) {
  const PipeId write_id = core.context.next_handle();
  const PipeId read_id = core.context.next_handle();
  return {
      .mailbox = session.sca_mailbox,
      .endpoint_type = EndpointType::Session,
      .endpoint_uri = event.endpoint_uri,
      .pipe_ids = PipeIds{write_id, read_id},
      .is_outbound_connection = event.connecter_id.has_value(),
      .handle_id = session.sca_handle_id,
      .target_endpoint_uri = event.target_endpoint_uri,
      .connection_iface =
          std::make_shared<ScaConnectionIface>(session.sca_mailbox, session.sca_handle_id, pipe,
                                               write_id, core.option(&SocketOptions::sndtimeo)),
      .admitted = std::make_shared<async::Latch>(),
  };
}

Task<> hand_pipe_to_session(const SocketCore& core, const EndpointInfo& record, PipeReceiver pipe) {
  const Handle handle = core.handle;
  const PipeIds ids = *record.pipe_ids;
  Command command =
      ScaInitializePipes{record.handle_id, std::move(pipe), ids.read, record.admitted, core.home};
  const bool sent = co_await record.mailbox.send(std::move(command));
  if (sent) {
    TARNEL_DEBUG("Sent AttachPipesAndRoutingInfo to SessionConnectionActorX.")
        .with("handle", handle, "sca_id", record.handle_id)
        .with("core_w_id", ids.write, "core_r_id", ids.read);
  } else {
    // The session has died already. Its stop event follows and is handled like any other.
    TARNEL_WARN("Failed to send ScaInitializePipes to SCA {}", record.handle_id)
        .with("handle", handle);
  }
}

/// Records the connection. The pattern object hears of it only after its handshake.
Task<Result<>> handle_new_connection_established(CoreActor& actor,
                                                 const NewConnectionEstablished& event) {
  const auto* session = std::get_if<ViaSca>(&event.interaction_model);
  if (!session) {
    TARNEL_ERROR("FATAL: Received ViaUringFd model when io-uring feature is disabled.")
        .with("handle", actor.handle);
    co_return fail(ZmqError::Internal, "Invalid connection model for build configuration");
  }
  TARNEL_DEBUG("NewConnectionEstablished: SessionConnectionActorX path.")
      .with("handle", actor.handle, "conn_uri", event.endpoint_uri)
      .with("sca_actor_id", session->sca_handle_id);
  if (event.connection_iface) {
    TARNEL_WARN("ViaSca received unexpected pre-existing ISocketConnection. Ignoring.")
        .with("handle", actor.handle, "conn_uri", event.endpoint_uri);
  }

  auto [pipe_tx, pipe_rx] = async::channel<Frames>(actor.core.option(&SocketOptions::sndhwm));
  EndpointInfo record = make_record(actor.core, event, *session, pipe_tx);
  co_await hand_pipe_to_session(actor.core, record, std::move(pipe_rx));
  const std::string key = co_await claim_key(actor, record);
  actor.core.core_state.write()->add_connection(key, std::move(record), std::move(pipe_tx));
  co_return {};
}

/// Stores what the handshake has learnt and yields the connection's record, if it still has one.
std::optional<EndpointInfo> note_handshake(SocketCore& core, const PeerIdentityEstablished& event) {
  auto state = core.core_state.write();
  EndpointInfo* record = state->find_connection(event.connection_identifier);
  if (!record) return std::nullopt;
  TARNEL_DEBUG("Updating peer socket type in EndpointInfo.")
      .with("handle", core.handle, "pipe_id", event.connection_identifier)
      .with("peer_type", debug(event.peer_socket_type));
  record->peer_socket_type = event.peer_socket_type;
  record->identity_is_user_name = event.identity_is_user_name;

  const auto backoff = state->reconnect_states.find(redial_uri(*record));
  if (record->is_outbound_connection && backoff != state->reconnect_states.end()) {
    backoff->second.attempt_count = 0;
    // A socket has one TCP connection to an address, but any number to an IPC path.
    if (record->endpoint_uri.starts_with(tcp_prefix)) backoff->second.take_owed_attempts();
    TARNEL_TRACE("Reset reconnect backoff state after success.")
        .with("handle", core.handle, "uri", backoff->first);
  }
  return *record;
}

Task<> handle_peer_identity_established(CoreActor& actor, const PeerIdentityEstablished& event) {
  const PipeId read_id = event.connection_identifier;
  TARNEL_DEBUG("SocketCore processing PeerIdentityEstablished event.")
      .with("handle", actor.handle, "conn_id", read_id, "identity", debug(event.peer_identity));
  const auto record = note_handshake(actor.core, event);
  const bool is_new = record && !record->is_attached();
  if (is_new) {
    co_await actor.socket_logic->pipe_attached(read_id, record->pipe_ids->write, std::nullopt);
    TARNEL_INFO("SessionConnectionActorX connection fully attached to SocketCore.")
        .with("handle", actor.handle, "sca_id", record->handle_id, "conn_uri",
              record->endpoint_uri);
  }
  co_await actor.socket_logic->update_peer_identity(read_id, event.peer_identity);
  if (is_new) record->admitted->set();
}

/// Handles an event. The event outlives the task returned.
struct Dispatch {
  CoreActor& actor;

  Task<Result<>> operator()(ContextTerminating& /*event*/) const {
    TARNEL_INFO("SocketCore received ContextTerminating event.").with("handle", actor.handle);
    co_await initiate_core_shutdown(actor, false);
    co_return {};
  }

  Task<Result<>> operator()(SocketClosing& event) const {
    if (event.socket_id != actor.handle) {
      TARNEL_TRACE("SocketCore observed SocketClosing event for another socket.")
          .with("handle", actor.handle, "other_socket_id", event.socket_id);
      co_return {};
    }
    TARNEL_DEBUG("SocketCore received its own SocketClosing event.").with("handle", actor.handle);
    co_await initiate_core_shutdown(actor, false);
    co_return {};
  }

  Task<Result<>> operator()(ActorStarted& event) const {
    TARNEL_TRACE(
        "SocketCore observed ActorStarted event (typically no action needed by SocketCore for "
        "this).")
        .with("handle", actor.handle, "event", debug(SystemEvent(event)));
    co_return {};
  }

  Task<Result<>> operator()(ActorStopping& event) const {
    if (event.parent_id == actor.handle) co_await handle_actor_stopping_event(actor, event);
    co_return {};
  }

  Task<Result<>> operator()(NewConnectionEstablished& event) const {
    if (event.parent_core_id != actor.handle) co_return {};
    const bool is_wanted = !event.connecter_id || actor.connecters.contains(*event.connecter_id);
    if (!actor.is_in_running_phase()) {
      TARNEL_WARN(
          "SocketCore ignoring NewConnectionEstablished during its shutdown. Attempting to close "
          "new connection.")
          .with("handle", actor.handle, "new_conn_uri", event.endpoint_uri);
    } else if (is_wanted) {
      co_return co_await handle_new_connection_established(actor, event);
    }
    co_await turn_away(actor.handle, event);
    co_return {};
  }

  Task<Result<>> operator()(PeerIdentityEstablished& event) const {
    if (event.parent_core_id != actor.handle) co_return {};
    if (actor.is_in_running_phase()) {
      co_await handle_peer_identity_established(actor, event);
    } else {
      TARNEL_DEBUG("SocketCore ignoring PeerIdentityEstablished during shutdown.")
          .with("handle", actor.handle, "conn_id", event.connection_identifier);
    }
    co_return {};
  }

  Task<Result<>> operator()(ConnectionAttemptFailed& event) const {
    if (event.parent_core_id == actor.handle) handle_connect_failed_event(actor, event);
    co_return {};
  }

  Task<Result<>> operator()(InprocBindingRequest& event) const {
    if (event.binder_core_id != actor.handle) co_return {};
    const std::string& name = event.target_inproc_name;
    if (!actor.core.core_state.read()->bound_inproc_names.contains(name)) {
      event.reply_tx.send(fail(name_not_bound(name)));
    } else if (actor.is_in_running_phase()) {
      co_await process_inproc_binding_request_event(actor, event);
    } else {
      TARNEL_DEBUG("SocketCore (binder) ignoring InprocBindingRequest during shutdown.")
          .with("handle", actor.handle, "target_inproc_name", name);
      event.reply_tx.send(fail(ZmqError::InvalidState, "Binder socket is shutting down"));
    }
    co_return {};
  }

  Task<Result<>> operator()(InprocPipePeerClosed& event) const {
    if (event.binder_core_id != actor.handle) co_return {};
    TARNEL_DEBUG("SocketCore (binder) processing InprocPipePeerClosed.")
        .with("handle", actor.handle, "binder_name", event.target_inproc_name)
        .with("id_closed", event.closed_pipe_id);
    co_await handle_inproc_pipe_peer_closed_event(actor, event.closed_pipe_id);
    co_return {};
  }
};

}  // namespace

Task<Result<>> process_system_event(CoreActor& actor, SystemEvent event) {
  TARNEL_TRACE("SocketCore processing system event")
      .with("handle", actor.handle, "event", debug(event));
  const Dispatch dispatch{actor};
  co_return co_await std::visit(dispatch, event);
}

}  // namespace tarnel
