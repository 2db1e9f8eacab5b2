/*
 * Builds a socket's shared core, ties it to its pattern object and starts its command loop, then
 * answers lookups on the guarded state. The lookups return copies or shared pointers, so their
 * results stay usable after the lock is released.
 */
#include "socket/core/socket_core.hpp"

#include "socket/core/command_loop.hpp"

namespace tarnel {

// Members are initialised in the order of their declaration: `handle` is read before `state` is
// moved from, and `hot_options_` after `core_state` exists.
SocketCore::SocketCore(Context owner, MailboxSender mailbox, async::Executor worker,
                       CoreState state)
    : context(std::move(owner)),
      command_sender(std::move(mailbox)),
      handle(state.handle),
      home(std::move(worker)),
      core_state(std::move(state)),
      hot_options_(*core_state.read()->options) {}

Socket SocketCore::create_and_spawn(Handle handle, const Context& context, SocketType socket_type,
                                    SocketOptions options, const async::Executor& home) {
  auto [mailbox_tx, mailbox_rx] = context.new_mailbox();
  // Has to be set now, as the options become immutable once they are shared below.
  options.socket_type_name = zmtp_name(socket_type);
  const auto core = std::make_shared<SocketCore>(
      context, mailbox_tx, home,
      CoreState{handle, socket_type, std::make_shared<const SocketOptions>(std::move(options))});
  const std::shared_ptr<ISocket> socket_logic = create_pattern(core);
  // The core's reference is weak, so the local `socket_logic` keeps the pattern object alive until
  // it is returned.
  core->socket_logic_ = socket_logic;
  spawn_command_loop(socket_logic, std::move(mailbox_rx),
                     context.event_bus().subscribe_as_core(handle));
  return {socket_logic, std::move(mailbox_tx)};
}

std::optional<EndpointInfo> SocketCore::record_under(const std::string& key) const {
  const auto state = core_state.read();
  const EndpointInfo* record = state->find_endpoint(key);
  return record ? std::optional(*record) : std::nullopt;
}

PeerRef SocketCore::peer_of(PipeId pipe_read_id) const {
  const auto state = core_state.read();
  const EndpointInfo* record = state->find_connection(pipe_read_id);
  // Carries the record's own URI, which may differ from the key it is filed under.
  return record ? std::make_shared<const Peer>(Peer{pipe_read_id, record->endpoint_uri}) : nullptr;
}

std::shared_ptr<ISocketConnection> SocketCore::connection_to(const Peer& peer) const {
  const auto state = core_state.read();
  const EndpointInfo* record = state->find_connection(peer.pipe_read_id);
  return record ? record->connection_iface : nullptr;
}

}  // namespace tarnel
