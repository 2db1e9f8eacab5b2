/*
 * Dials endpoints in separate connecter tasks and keeps, per dialled URI, a record of when to dial
 * again. A failed dial or a lost connection adds a failure to its record and sets a time; nothing
 * here sleeps or starts a timer. `take_due_reconnects` later hands out the URIs whose time has
 * come, as pairs that fit the last two arguments of `respawn_connecter_actor`. The records sit in
 * the core's shared state under its lock, while the connecter tasks belong to the actor.
 */
#include "socket/core/reconnect.hpp"

#include "log/log.hpp"
#include "transport/ipc.hpp"
#include "transport/tcp.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::core::command_processor";

bool is_worth_retrying(const SocketCore& core, const ZmqError& error) {
  // An unset interval compares as less than `0s`, so unset and zero both turn retries off.
  // `back_off` dereferences the interval, so this must have held before it is called.
  return core.option(&SocketOptions::reconnect_ivl) > 0s && !is_fatal_connect_error(error);
}

struct Backoff {
  std::uint32_t attempt;
  Duration delay;
};

Backoff back_off(CoreState& state, ReconnectState& record) {
  const Duration delay = record.on_connection_failure(
      *state.options->reconnect_ivl, state.options->reconnect_ivl_max.value_or(0s));
  // The count already includes this failure, so the first one is logged as attempt 1.
  return {record.attempt_count, delay};
}

std::uint32_t attempts_made(const SocketCore& core, const std::string& uri) {
  const auto state = core.core_state.read();
  const auto found = state->reconnect_states.find(uri);
  return found == state->reconnect_states.end() ? 0 : found->second.attempt_count;
}

}  // namespace

void respawn_connecter_actor(CoreActor& actor, const std::string& uri,
                             const std::string& target_endpoint_uri) {
  TARNEL_DEBUG("Spawning/Respawning connecter task")
      .with("handle", actor.handle, "target_uri", uri);
  const auto endpoint = parse_endpoint(uri);
  if (!endpoint) {
    TARNEL_ERROR("Failed to parse endpoint for respawning connecter.")
        .with("handle", actor.handle, "target_uri", uri, "error", endpoint.error());
    // A URI that does not parse is reported as a failed attempt on the event bus; the caller gets
    // no result to check.
    actor.core.context.event_bus().publish(
        ConnectionAttemptFailed{actor.handle, uri, endpoint.error()});
    return;
  }
  if (endpoint->transport == Endpoint::Inproc) {
    TARNEL_WARN("Inproc connections are not respawned via Connecter actor mechanism.")
        .with("handle", actor.handle, "target_uri", uri);
    return;
  }
  const Handle handle = actor.core.context.next_handle();
  ConnectRequest request{handle, *endpoint, target_endpoint_uri, actor.as_parent()};
  auto task =
      endpoint->transport == Endpoint::Tcp
          ? TcpConnecter::create_and_spawn(std::move(request), attempts_made(actor.core, uri))
          : IpcConnecter::create_and_spawn(std::move(request));
  // Filed under the connecter's own handle, by which `handle_actor_stopping_event` erases it. Both
  // URIs are kept so that `stop_connecting_to` can match on either.
  actor.connecters.emplace(handle, CoreActor::Connecter{uri, target_endpoint_uri, std::move(task)});
}

void stop_connecting_to(CoreActor& actor, const std::string& endpoint) {
  std::erase_if(actor.connecters, [&](const auto& entry) {
    const auto& [dialled_uri, target_endpoint_uri, task] = entry.second;
    const bool matches = dialled_uri == endpoint || target_endpoint_uri == endpoint;
    if (matches) task.abort();
    return matches;
  });
  // The records have to go too, or one that falls due would have the endpoint dialled again after
  // its connecters were aborted.
  std::erase_if(actor.core.core_state.write()->reconnect_states, [&](const auto& entry) {
    return entry.first == endpoint || entry.second.target_endpoint_uri == endpoint;
  });
}

void handle_connect_failed_event(CoreActor& actor, const ConnectionAttemptFailed& event) {
  const std::string& uri = event.target_endpoint_uri;
  TARNEL_WARN("ConnectionAttemptFailed event received.")
      .with("handle", actor.handle, "uri", uri, "error", event.error);
  actor.core.send_monitor_event({SocketEvent::ConnectFailed, uri, to_string(event.error)});
  // Tested before the write lock is taken, because `option` takes a read lock of its own.
  if (!is_worth_retrying(actor.core, event.error)) {
    TARNEL_INFO("Connection failed, reconnect not enabled or error is fatal.")
        .with("handle", actor.handle, "uri", uri);
    return;
  }
  auto state = actor.core.core_state.write();
  ReconnectState& record = state->reconnect_states[uri];
  // A record made by `schedule_reconnect` already holds the user's endpoint, which can differ from
  // the address dialled. Overwriting it would lose that link, so just a record without one takes
  // the URI itself.
  if (record.target_endpoint_uri.empty()) record.target_endpoint_uri = uri;
  const Backoff backoff = back_off(*state, record);
  TARNEL_INFO("Connection failed. Scheduling reconnect via passive backoff.")
      .with("handle", actor.handle, "uri", uri, "attempt", backoff.attempt)
      .with("next_attempt_in", debug(backoff.delay));
}

const std::string& redial_uri(const EndpointInfo& connection) {
  // The result refers into `connection` and must not outlive it. The IPC case needs
  // `target_endpoint_uri` to be set.
  return connection.endpoint_uri.starts_with(ipc_prefix) ? *connection.target_endpoint_uri
                                                         : connection.endpoint_uri;
}

bool should_reconnect(const SocketCore& core, const EndpointInfo& connection,
                      const ZmqError& error) {
  return connection.is_outbound_connection && !connection.is_disconnected &&
         is_worth_retrying(core, error);
}

void schedule_reconnect(SocketCore& core, const EndpointInfo& connection) {
  // This event belongs with the others about stopped children.
  constexpr std::string_view log_target = "tarnel::socket::core::shutdown";
  auto state = core.core_state.write();
  // Connections lost to one URI share a record, so two losses before a redial raise both its
  // attempt count and its owed attempts by two.
  ReconnectState& record = state->reconnect_states[redial_uri(connection)];
  record.target_endpoint_uri = *connection.target_endpoint_uri;
  const Backoff backoff = back_off(*state, record);
  TARNEL_INFO("Session stopped. Scheduled for reconnect via passive backoff.")
      .with("handle", core.handle, "uri", redial_uri(connection), "attempt", backoff.attempt)
      .with("next_attempt_in", debug(backoff.delay));
}

std::vector<std::pair<std::string, std::string>> take_due_reconnects(SocketCore& core) {
  std::vector<std::pair<std::string, std::string>> due;
  const Instant now = Clock::now();
  auto state = core.core_state.write();
  for (auto& [uri, record] : state->reconnect_states) {
    if (!record.next_attempt_time || *record.next_attempt_time > now) continue;
    // A socket has one TCP connection to an address, so one connecter makes it again however
    // often it failed; each connection lost to an IPC path is made again.
    const std::size_t owed = record.take_owed_attempts();
    // With three owed attempts an IPC path gives three equal pairs, where a TCP address gives one.
    due.insert(due.end(), uri.starts_with(tcp_prefix) ? 1 : owed,
               {uri, record.target_endpoint_uri});
  }
  return due;
}

}  // namespace tarnel
