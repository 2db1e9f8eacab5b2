#include "socket/core/command_processor.hpp"

#include "log/log.hpp"
#include "socket/core/inproc_binder.hpp"
#include "socket/core/inproc_connector.hpp"
#include "socket/core/reconnect.hpp"
#include "socket/core/shutdown.hpp"
#include "transport/ipc.hpp"
#include "transport/tcp.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::core::command_processor";

Result<ListenerHandle> find_listener(const SocketCore& core, const std::string& uri) {
  const auto record = core.record_under(uri);
  if (!record) {
    return fail(ZmqError::InvalidArgument, "Listener endpoint not found for unbind: " + uri);
  }
  if (!record->is_listener()) {
    return fail(ZmqError::InvalidArgument, "Cannot unbind a non-listener endpoint.");
  }
  return ListenerHandle{record->mailbox, *record->task_handle, uri};
}

/// Completes when the listener's address is free again.
Task<> end_listener(Handle handle, ListenerHandle listener) {
  const std::string uri = listener.uri;
  if (co_await stop_listener(std::move(listener))) co_return;
  TARNEL_WARN("Failed to send Stop to Listener on unbind (already stopped?).")
      .with("handle", handle, "uri", uri);
}

Task<Result<ListenerHandle>> create_listener(CoreActor& actor, Handle handle, Endpoint endpoint) {
  if (endpoint.transport == Endpoint::Ipc) {
    co_return IpcListener::create_and_spawn(handle, endpoint, actor.as_parent());
  }
  auto creation = TcpListener::create_and_spawn(handle, std::move(endpoint), actor.as_parent());
  co_return co_await creation;
}

/// Yields the URI actually bound.
Task<Result<std::string>> bind_listener(CoreActor& actor, Endpoint endpoint) {
  if (find_listener(actor.core, endpoint.uri)) co_return fail(ZmqError::AddrInUse, endpoint.uri);
  const Handle handle = actor.core.context.next_handle();
  const auto listener = co_await create_listener(actor, handle, std::move(endpoint));
  TARNEL_CO_TRY(listener);
  if (find_listener(actor.core, listener->uri)) {
    co_await end_listener(actor.handle, *listener);
    co_return fail(ZmqError::AddrInUse, listener->uri);
  }
  actor.core.core_state.write()->add_listener(
      {.mailbox = listener->mailbox,
       .task_handle = listener->task,
       .endpoint_type = EndpointType::Listener,
       .endpoint_uri = listener->uri,
       .handle_id = handle,
       .connection_iface = std::make_shared<DummyConnection>()});
  co_return listener->uri;
}

Task<Result<std::string>> bind_endpoint(CoreActor& actor, std::string text) {
  const auto endpoint = parse_endpoint(text);
  TARNEL_CO_TRY(endpoint);
  if (endpoint->transport != Endpoint::Inproc) co_return co_await bind_listener(actor, *endpoint);

  const std::string& name = endpoint->address;
  if (actor.core.core_state.read()->bound_inproc_names.contains(name)) {
    co_return fail(ZmqError::AddrInUse, text);
  }
  if (actor.core.context.inner().lookup_inproc(name)) {
    co_return fail(ZmqError::AddrInUse, text + " (globally)");
  }
  TARNEL_CO_TRY(bind_inproc(actor.core, name));
  co_return text;
}

Task<Result<>> handle_user_bind(CoreActor& actor, std::string endpoint) {
  TARNEL_DEBUG("Processing UserBind command").with("handle", actor.handle, "endpoint", endpoint);
  const auto uri = co_await bind_endpoint(actor, endpoint);
  if (!uri) {
    actor.core.send_monitor_event({SocketEvent::BindFailed, endpoint, to_string(uri.error())});
    co_return fail(uri.error());
  }
  actor.core.core_state.write()->last_bound_endpoint = *uri;
  actor.core.send_monitor_event({SocketEvent::Listening, *uri});
  co_return {};
}

void handle_user_connect(CoreActor& actor, UserConnect command) {
  TARNEL_DEBUG("Processing UserConnect command")
      .with("handle", actor.handle, "uri", command.endpoint);
  const auto endpoint = parse_endpoint(command.endpoint);
  if (!endpoint) {
    command.reply_tx.send(fail(endpoint.error()));
  } else if (endpoint->transport == Endpoint::Inproc) {
    connect_inproc(actor.socket_logic->core(), endpoint->address, std::move(command.reply_tx));
  } else {
    respawn_connecter_actor(actor, command.endpoint, command.endpoint);
    command.reply_tx.send({});
  }
}

/// The connection known as `endpoint`, by its own URI or the one it was made for, now marked as
/// disconnected.
std::optional<EndpointInfo> mark_disconnected(SocketCore& core, const std::string& endpoint) {
  auto state = core.core_state.write();
  auto found = state->endpoints.find(endpoint);
  // The connections that a listener has accepted are not the user's to name by its URI.
  const bool is_listening = found != state->endpoints.end() && found->second.is_listener();
  if (found == state->endpoints.end() || is_listening) {
    found = std::ranges::find_if(state->endpoints, [&](const auto& entry) {
      const EndpointInfo& record = entry.second;
      return record.target_endpoint_uri == endpoint && !record.is_disconnected &&
             (record.is_outbound_connection || !is_listening);
    });
  }
  if (found == state->endpoints.end()) return std::nullopt;
  found->second.is_disconnected = true;
  return found->second;
}

Task<Result<>> handle_user_disconnect(CoreActor& actor, std::string endpoint) {
  TARNEL_DEBUG("Processing UserDisconnect command")
      .with("handle", actor.handle, "endpoint", endpoint);
  if (endpoint.starts_with(inproc_prefix)) co_return co_await disconnect_inproc(actor, endpoint);

  stop_connecting_to(actor, endpoint);
  const auto target = mark_disconnected(actor.core, endpoint);
  if (!target) {
    TARNEL_DEBUG("UserDisconnect: Endpoint not found, ignoring.")
        .with("handle", actor.handle, "endpoint", endpoint);
    co_return {};
  }
  TARNEL_INFO("UserDisconnect: Initiating close for connection.")
      .with("handle", actor.handle, "uri", target->endpoint_uri);
  auto closed = co_await target->connection_iface->close_connection();
  if (!closed) {
    TARNEL_WARN("Error initiating close on disconnect: {}", closed.error())
        .with("handle", actor.handle, "uri", target->endpoint_uri);
  }
  co_return closed;
}

bool is_bound_name(const SocketCore& core, const std::string& endpoint) {
  return core.core_state.read()->bound_inproc_names.contains(endpoint.substr(inproc_prefix.size()));
}

Result<> unbind_name(CoreActor& actor, const std::string& endpoint) {
  const std::string name = endpoint.substr(inproc_prefix.size());
  if (name.empty()) return fail(ZmqError::InvalidEndpoint, endpoint);
  if (actor.core.core_state.write()->bound_inproc_names.erase(name) == 0) {
    return fail(ZmqError::InvalidArgument,
                fmt::format("Inproc name '{}' not bound by this socket", name));
  }
  unbind_inproc(actor.core, name);
  actor.core.send_monitor_event({SocketEvent::Closed, endpoint});
  return {};
}

Task<Result<>> handle_user_unbind(CoreActor& actor, std::string endpoint) {
  TARNEL_DEBUG("Processing UserUnbind command").with("handle", actor.handle, "endpoint", endpoint);
  // A socket may be connected to a name that it has bound, and the name comes first.
  if (endpoint.starts_with(inproc_prefix) &&
      (is_bound_name(actor.core, endpoint) ||
       !actor.core.core_state.read()->find_endpoint(endpoint))) {
    co_return unbind_name(actor, endpoint);
  }
  const auto listener = find_listener(actor.core, endpoint);
  TARNEL_CO_TRY(listener);
  TARNEL_INFO("UserUnbind: Sending Stop to Listener actor.")
      .with("handle", actor.handle, "uri", endpoint);
  // Its stop event is then queued, and removes the record before the next command is taken.
  co_await end_listener(actor.handle, *listener);
  co_return {};
}

Task<Result<>> handle_set_option(CoreActor& actor, std::int32_t option, std::string value) {
  TARNEL_DEBUG("Setting option")
      .with("handle", actor.handle, "option", option, "value_len", value.size());
  auto by_pattern = co_await actor.socket_logic->set_pattern_option(option, value);
  if (by_pattern || !by_pattern.error().is(ZmqError::UnsupportedOption)) co_return by_pattern;
  co_return actor.core.update_core_option(
      [&](SocketOptions& options) { return apply_core_option_value(options, option, value); });
}

Task<Result<std::string>> handle_get_option(CoreActor& actor, std::int32_t option) {
  TARNEL_DEBUG("Getting option").with("handle", actor.handle, "option", option);
  auto by_pattern = co_await actor.socket_logic->get_pattern_option(option);
  if (by_pattern || !by_pattern.error().is(ZmqError::UnsupportedOption)) co_return by_pattern;
  const auto state = actor.core.core_state.read();
  co_return retrieve_core_option_value(
      option, *state->options, {state->socket_type, state->last_bound_endpoint.value_or("")});
}

void handle_user_monitor(CoreActor& actor, UserMonitor command) {
  actor.core.core_state.write()->monitor_tx = std::move(command.monitor_tx);
  command.reply_tx.send({});
}

Task<> handle_user_send(std::shared_ptr<ISocket> socket_logic, Handle handle, Msg msg) {
  const auto sent = co_await socket_logic->send(std::move(msg));
  if (!sent) TARNEL_DEBUG("UserSend ISocket::send error: {}", sent.error()).with("handle", handle);
}

Task<Result<Msg>> handle_user_recv(std::shared_ptr<ISocket> socket_logic, Handle handle) {
  auto msg = co_await socket_logic->recv();
  if (!msg) TARNEL_DEBUG("UserRecv ISocket::recv error: {}", msg.error()).with("handle", handle);
  co_return msg;
}

Task<> run_after(std::optional<async::JoinHandle> earlier, Task<> transfer) {
  if (earlier) std::ignore = co_await earlier->join();
  earlier.reset();
  co_await transfer;
}

/// Runs a send or receive off the core's task, after those that the mailbox brought before it.
/// Closing the socket ends it, as it ends every send and receive that waits.
void run_in_turn(CoreActor& actor, Task<> transfer) {
  auto earlier = std::exchange(actor.latest_user_transfer, std::nullopt);
  actor.latest_user_transfer =
      actor.core.home.spawn(run_after(std::move(earlier), std::move(transfer)));
}

Task<Result<>> close_socket(CoreActor& actor) {
  publish_socket_closing_event(actor.core);
  co_await initiate_core_shutdown(actor, false);
  co_return {};
}

template <class T>
Task<> answer(ReplySender<T> reply_tx, Task<Result<T>> handler) {
  Result<T> outcome = co_await handler;
  reply_tx.send(std::move(outcome));
}

/// Handles a command of a running socket. The command outlives the task returned.
struct Dispatch {
  CoreActor& actor;
  std::string_view name;

  Task<> operator()(UserBind& command) const {
    return answer(command.reply_tx, handle_user_bind(actor, command.endpoint));
  }
  Task<> operator()(UserConnect& command) const {
    co_return handle_user_connect(actor, std::move(command));
  }
  Task<> operator()(UserDisconnect& command) const {
    return answer(command.reply_tx, handle_user_disconnect(actor, command.endpoint));
  }
  Task<> operator()(UserUnbind& command) const {
    return answer(command.reply_tx, handle_user_unbind(actor, command.endpoint));
  }
  Task<> operator()(UserSend& command) const {
    co_return run_in_turn(
        actor, handle_user_send(actor.socket_logic, actor.handle, std::move(command.msg)));
  }
  Task<> operator()(UserRecv& command) const {
    co_return run_in_turn(
        actor, answer(command.reply_tx, handle_user_recv(actor.socket_logic, actor.handle)));
  }
  Task<> operator()(UserSetOpt& command) const {
    return answer(command.reply_tx, handle_set_option(actor, command.option, command.value));
  }
  Task<> operator()(UserGetOpt& command) const {
    return answer(command.reply_tx, handle_get_option(actor, command.option));
  }
  Task<> operator()(UserMonitor& command) const {
    co_return handle_user_monitor(actor, std::move(command));
  }
  Task<> operator()(UserClose& command) const {
    TARNEL_INFO("SocketCore received UserClose command.").with("handle", actor.handle);
    return answer(command.reply_tx, close_socket(actor));
  }
  Task<> operator()(Stop& /*command*/) const {
    TARNEL_INFO("SocketCore received direct Stop command.").with("handle", actor.handle);
    std::ignore = co_await close_socket(actor);
  }

  template <class PipeCommand>
  Task<> operator()(PipeCommand& /*command*/) const {
    TARNEL_ERROR("SocketCore received UNEXPECTED command type on its mailbox!")
        .with("handle", actor.handle, "cmd_name", name);
    co_return;
  }
};

/// Answers a command of a socket that is shutting down.
struct Refuse {
  Handle handle;
  std::string_view name;

  void operator()(UserSend& /*command*/) const {
    TARNEL_WARN("UserSend ignored: SocketCore is shutting down.")
        .with("handle", handle, "cmd_name", name);
  }
  void operator()(UserRecv& command) const { command.reply_tx.send(refusal()); }
  void operator()(UserGetOpt& command) const { command.reply_tx.send(refusal()); }
  void operator()(UserClose& command) const {
    TARNEL_INFO("Processing UserClose command during shutdown.").with("handle", handle);
    command.reply_tx.send({});
  }
  void operator()(Stop& /*command*/) const {
    TARNEL_INFO("Processing Stop command during shutdown.").with("handle", handle);
  }

  template <class Other>
  void operator()(Other& command) const {
    if constexpr (requires { command.reply_tx; }) {
      TARNEL_WARN("Command ignored: SocketCore is shutting down.")
          .with("handle", handle, "cmd_name", name);
      command.reply_tx.send(refusal());
    } else {
      TARNEL_WARN("Unhandled or unexpected command during shutdown.")
          .with("handle", handle, "cmd_name", name);
    }
  }

  static std::unexpected<ZmqError> refusal() {
    return fail(ZmqError::InvalidState, "Socket is shutting down");
  }
};

}  // namespace

Task<> process_socket_command(CoreActor& actor, Command command) {
  if (!actor.is_in_running_phase())
    co_return std::visit(Refuse{actor.handle, variant_name(command)}, command);
  const Dispatch dispatch{actor, variant_name(command)};
  co_await std::visit(dispatch, command);
}

}  // namespace tarnel
