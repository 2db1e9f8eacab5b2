#include "transport/parent_socket.hpp"

#include "sessionx/actor.hpp"

namespace tarnel {

std::expected<void, async::TaskId> ParentSocket::start_session(NewStream connection) const {
  const Handle handle = context.next_handle();
  const async::TaskId task_id = async::next_task_id();
  auto [mailbox_tx, mailbox_rx] = context.new_mailbox();

  // Announced before it runs, so the core hears of a session before it can hear of its end.
  const bool announced = context.event_bus().publish(NewConnectionEstablished{
      .parent_core_id = id,
      .endpoint_uri = connection.endpoint_uri,
      .target_endpoint_uri = connection.target_endpoint_uri,
      .connection_iface = nullptr,
      .interaction_model = ViaSca{std::move(mailbox_tx), handle},
      .managing_actor_task_id = task_id,
      .connecter_id = connection.connecter_id,
  });

  std::optional<async::OwnedPermit> seat;
  if (auto permit = home_seat->try_acquire()) seat.emplace(home_seat, std::move(*permit));
  const auto executor = seat ? async::Executor::current() : async::Executor::next();
  SessionConnectionActorX::create_and_spawn(
      {
          .handle = handle,
          .parent_core_id = id,
          .stream = std::move(connection.stream),
          .config = {std::move(connection.target_endpoint_uri), std::move(connection.endpoint_uri),
                     context, monitor_tx, !connection.connecter_id},
          .engine_config = std::make_shared<ZmtpEngineConfig>(ZmtpEngineConfig::from(*options)),
          .mailbox_rx = std::move(mailbox_rx),
          .socket_logic = socket_logic,
          .connection_permit = std::move(connection.connection_permit),
          .home_seat = std::move(seat),
      },
      executor, task_id);

  if (!announced) return std::unexpected(task_id);
  return {};
}

}  // namespace tarnel
