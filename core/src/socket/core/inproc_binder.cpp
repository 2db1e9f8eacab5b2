/*
 * Keeps the binder's half of in-process connections. Binding puts a name into the context's
 * registry; a connector's request for that name then becomes a recorded connection with a task
 * reading from it, and a notice that the connector has stopped reading takes the connection out
 * again. Accepting goes in a fixed order: record the connection, tell the pattern object, start
 * the reader, answer the connector. The step that records an end is shared with the connecting
 * side, which passes its own pipe ids and an outbound flag.
 */
#include "socket/core/inproc_binder.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "socket/core/pipe_manager.hpp"
#include "transport/inproc.hpp"

namespace tarnel {
namespace {

// Work on names is logged under the first target and work on connections under the second; each
// function picks one through its local `log_target`.
constexpr std::string_view transport_target = "tarnel::transport::inproc";
constexpr std::string_view pipe_manager_target = "tarnel::socket::core::pipe_manager";

// Scans the endpoints under the read lock and skips those without pipes. The result holds its own
// copy of the URI and read id, so the caller can use it after the lock is released and the record
// has been removed.
PeerRef peer_writing_to(const SocketCore& core, PipeId pipe_write_id) {
  const auto state = core.core_state.read();
  for (const auto& [key, record] : state->endpoints) {
    if (record.pipe_ids && record.pipe_ids->write == pipe_write_id) {
      return std::make_shared<const Peer>(Peer{record.pipe_ids->read, record.endpoint_uri});
    }
  }
  return nullptr;
}

}  // namespace

Result<> bind_inproc(SocketCore& core, const std::string& name) {
  constexpr std::string_view log_target = transport_target;
  TARNEL_DEBUG("Attempting to bind inproc endpoint")
      .with("binder_core_handle", core.handle, "inproc_name", name);
  // A refused registration returns here, so `bound_inproc_names` gains only names that the
  // registry has accepted.
  TARNEL_TRY(core.context.inner().register_inproc(name, core.handle));
  core.core_state.write()->bound_inproc_names.insert(name);
  TARNEL_INFO("Inproc endpoint bound successfully")
      .with("binder_core_handle", core.handle, "inproc_name", name);
  return {};
}

void unbind_inproc(const SocketCore& core, const std::string& name) {
  constexpr std::string_view log_target = transport_target;
  TARNEL_DEBUG("Unbinding inproc endpoint from context registry").with("inproc_name", name);
  // Only the registry entry is given up here; `bound_inproc_names` and the connection records stay
  // as they are.
  core.context.inner().unregister_inproc(name, core.handle);
}

Task<> process_inproc_binding_request_event(CoreActor& actor, InprocBindingRequest& request) {
  constexpr std::string_view log_target = pipe_manager_target;
  const std::string& uri = request.connector_uri;
  // The ids are seen from the binder's side: a connector that writes pipe 7 and reads pipe 8 gives
  // a binder that writes 8 and reads 7.
  const PipeIds ids{request.binder_write_pipe_id, request.binder_read_pipe_id};
  TARNEL_DEBUG("SocketCore (binder) processing InprocBindingRequest event.")
      .with("binder_handle", actor.handle, "connector_uri", uri)
      .with("binder_write_pipe_id", ids.write, "binder_read_pipe_id", ids.read);

  auto reader = std::make_unique<PipeReaderTask>(std::move(request.rx_from_connector), ids.read,
                                                 actor.socket_logic);
  // Recorded before the pattern object hears of the pipe, because it may send on the pipe as soon
  // as it is attached, as a SUB does.
  record_inproc_end(actor.core,
                    {uri, false, ids, std::move(request.tx_to_connector), actor.handle});
  offer(actor.core.core_state.read()->monitor_tx,
        {.kind = SocketEvent::Accepted, .endpoint = uri, .peer_addr = "inproc-connector-" + uri});
  // The reader is spawned only after this await, so no message reaches the pattern object from a
  // pipe it has not yet been told of.
  co_await actor.socket_logic->pipe_attached(ids.read, ids.write, std::nullopt);
  actor.core.core_state.write()->pipe_reader_task_handles.emplace(
      ids.read, PipeReaderTask::spawn(std::move(reader)));

  TARNEL_INFO("Inproc connection accepted by binder.")
      .with("binder_handle", actor.handle, "connector_uri", uri);
  // If nobody takes the answer, the connection stays recorded. A connector that withdraws its
  // request publishes InprocPipePeerClosed, and that event removes this end.
  if (!request.reply_tx.send({})) {
    TARNEL_WARN("Failed to send InprocBindingRequest reply to connector (already taken/dropped).")
        .with("binder_handle", actor.handle, "connector_uri", uri);
  }
}

Task<> handle_inproc_pipe_peer_closed_event(CoreActor& actor, PipeId closed_pipe_id) {
  constexpr std::string_view log_target = pipe_manager_target;
  TARNEL_DEBUG("SocketCore (binder) handling InprocPipePeerClosed event.")
      .with("binder_handle", actor.handle, "id_connector_reads_on_this_is_closed", closed_pipe_id);
  // The connector reports the pipe it used to read, which is the one this end writes. Cleanup goes
  // by the read id, hence the lookup.
  const PeerRef peer = peer_writing_to(actor.core, closed_pipe_id);
  if (!peer) {
    // A closing binder's own connections tell it of their close, after it has dropped them.
    TARNEL_LOG(actor.is_in_running_phase() ? log::Level::Warn : log::Level::Debug,
               "SocketCore (binder) could not find its corresponding read pipe for "
               "InprocPipePeerClosed event. Cleanup may be incomplete or connection already gone.")
        .with("binder_handle", actor.handle, "binder_write_id_that_peer_closed", closed_pipe_id);
    co_return;
  }
  TARNEL_DEBUG("Found binder's read pipe to clean up for closed inproc connection.")
      .with("binder_handle", actor.handle, "binder_read_pipe_id_to_clean", peer->pipe_read_id)
      .with("uri", peer->uri);
  co_await cleanup_session_state_by_pipe(actor, peer->pipe_read_id);
}

ZmqError name_not_bound(const std::string& name) {
  return {ZmqError::ConnectionRefused,
          fmt::format("Inproc endpoint '{}' not bound or not found", name)};
}

void record_inproc_end(SocketCore& core, InprocEnd end) {
  const Handle id = core.context.next_handle();
  auto state = core.core_state.write();
  // Built while `end.pipe` still holds the sender, which `add_connection` takes over at the end.
  // The write lock is held from here on, so the options and monitor handed over belong to the same
  // state that receives the record.
  auto connection = std::make_shared<InprocConnection>(InprocConnection::Parts{
      id, end.pipe_ids.write, end.pipe_ids.read, end.connector_uri, core.context, end.pipe,
      state->get_monitor_sender_clone(), state->options, end.binder});
  // Several connectors can arrive with the same URI, so an accepted end adds its read pipe id: two
  // connects to one name, read through pipes 7 and 9, get a URI each. An outbound end keeps the
  // plain URI, by which a disconnect looks it up.
  const std::string uri =
      end.is_outbound ? end.connector_uri
                      : EndpointInfo::accepted_inproc_uri(end.connector_uri, end.pipe_ids.read);
  EndpointInfo record{.mailbox = core.command_sender,
                      .endpoint_type = EndpointType::Inproc,
                      .endpoint_uri = uri,
                      .pipe_ids = end.pipe_ids,
                      .is_outbound_connection = end.is_outbound,
                      .handle_id = id,
                      .target_endpoint_uri = end.connector_uri,
                      .connection_iface = std::move(connection)};
  // Worked out in its own statement because the next one moves `record` away.
  const std::string key = end.is_outbound ? record.endpoint_uri : record.accepted_inproc_key();
  state->add_connection(key, std::move(record), std::move(end.pipe));
}

}  // namespace tarnel
