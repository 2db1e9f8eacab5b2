#include "socket/core/command_loop.hpp"

#include <fmt/ranges.h>

#include "async/select.hpp"
#include "log/log.hpp"
#include "runtime/actor_drop_guard.hpp"
#include "socket/core/command_processor.hpp"
#include "socket/core/event_processor.hpp"
#include "socket/core/pipe_manager.hpp"
#include "socket/core/reconnect.hpp"
#include "socket/core/shutdown.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::core::command_loop";

constexpr Duration tick_period = 100ms;

class CommandLoop {
 public:
  CommandLoop(std::shared_ptr<ISocket> socket_logic, MailboxReceiver mailbox, EventReceiver events)
      : actor_(std::move(socket_logic)),
        handle_(actor_.handle),
        socket_type_(actor_.core.core_state.read()->socket_type),
        mailbox_(std::move(mailbox)),
        events_(std::move(events)),
        guard_(actor_.core.context, handle_, ActorType::SocketCore, std::nullopt, std::nullopt) {}

  CommandLoop(const CommandLoop&) = delete;
  ~CommandLoop() { actor_.core.closing.cancel(); }

  static Task<> run_command_loop(std::unique_ptr<CommandLoop> self) {
    co_await self->serve();
    co_await self->finish();
  }

 private:
  ShutdownPhase phase() const { return actor_.shutdown_coordinator.current_phase; }

  Task<> serve() {
    TARNEL_INFO("SocketCore actor main loop starting.")
        .with("handle", handle_, "socket_type", socket_type_);
    auto event = events_.recv();
    auto command = mailbox_.recv();
    async::Interval timer(Clock::now(), tick_period);
    while (phase() != ShutdownPhase::Finished) {
      const std::size_t source = co_await async::select(
          async::when(is_bus_open_, event), async::when(is_mailbox_open_, command), timer);
      if (source == 0) {
        co_await on_event(event.take());
      } else if (source == 1) {
        co_await on_command(command.take());
      } else {
        timer.take();
        co_await on_tick();
      }
    }
    TARNEL_DEBUG("SocketCore shutdown sequence fully finished. Breaking command loop.")
        .with("handle", handle_);
  }

  Task<> on_event(ReceivedEvent event) {
    if (event) {
      const auto processed = co_await process_system_event(actor_, std::move(*event));
      if (processed) co_return;
      TARNEL_ERROR("Fatal error processing system event: {}. Initiating shutdown.",
                   processed.error())
          .with("handle", handle_);
      co_await fail_with(processed.error());
    } else if (event.error().is_lag()) {
      TARNEL_WARN("System event bus lagged for SocketCore!")
          .with("handle", handle_, "skipped", event.error().skipped);
      if (actor_.is_in_running_phase()) co_await fail_internally("SocketCore: Event bus lagged");
    } else {
      TARNEL_ERROR("System event bus closed unexpectedly!").with("handle", handle_);
      is_bus_open_ = false;
      co_await fail_internally("SocketCore: Event bus closed");
    }
  }

  Task<> on_command(std::optional<Command> command) {
    if (command) return process_socket_command(actor_, std::move(*command));
    TARNEL_INFO("SocketCore command mailbox closed. Initiating shutdown.").with("handle", handle_);
    is_mailbox_open_ = false;
    return fail_internally("SocketCore: Command mailbox closed");
  }

  Task<> fail_internally(std::string_view text) { return fail_with({ZmqError::Internal, text}); }

  Task<> fail_with(ZmqError error) {
    loop_error_ = std::move(error);
    return initiate_core_shutdown(actor_, true);
  }

  Task<> on_tick() {
    if (actor_.is_in_running_phase()) start_due_reconnects();
    if (phase() == ShutdownPhase::Lingering) co_await check_and_advance_linger(actor_);
    co_await reap_finished_children();
  }

  void start_due_reconnects() {
    for (const auto& [uri, target] : take_due_reconnects(actor_.core)) {
      TARNEL_DEBUG("Backoff timer expired. Respawning connecter.")
          .with("handle", handle_, "uri", uri);
      respawn_connecter_actor(actor_, uri, target);
    }
  }

  /// A child that has stopped while its record is still there.
  struct Zombie {
    std::string uri;
    ActorType type;
  };

  /// Catches a child whose stop event was lost, and counts it as stopped as that event would have,
  /// so that a shutdown does not wait for it.
  Task<> reap_finished_children() {
    const std::map<Handle, Zombie> zombies = finished_children();
    if (zombies.empty()) co_return;
    TARNEL_WARN("Reaper found zombie endpoints. Performing cleanup.").with("count", zombies.size());
    for (const auto& [child, zombie] : zombies) {
      TARNEL_INFO("Reaper cleaning up zombie endpoint")
          .with("core_handle", handle_, "sca_handle", child, "uri", zombie.uri);
      const ActorStopping stopped{child, ActorType::Session, handle_, zombie.uri, std::nullopt};
      co_await cleanup_stopped_child_resources(actor_, stopped);
      account_for_stopped_child(actor_, child, zombie.type);
    }
  }

  /// A listener whose task has ended, and a session that the shutdown waits for and that has let go
  /// of its mailbox, as a session does when it ends. Outside a shutdown a session is left to its
  /// stop event, which says whether it is to be reconnected.
  std::map<Handle, Zombie> finished_children() const {
    std::map<Handle, Zombie> finished;
    const auto& awaited = actor_.shutdown_coordinator.pending_connections;
    const auto state = actor_.core.core_state.read();
    for (const auto& [uri, record] : state->endpoints) {
      if (record.task_handle && record.task_handle->is_finished()) {
        finished[record.handle_id] = {uri, ActorType::Listener};
      } else if (record.endpoint_type == EndpointType::Session &&
                 awaited.contains(record.handle_id) && record.mailbox.is_abandoned()) {
        finished[record.handle_id] = {uri, ActorType::Session};
      }
    }
    return finished;
  }

  Task<> finish() {
    TARNEL_DEBUG("SocketCore loop exited. Performing final cleanup and ISocket::close().")
        .with("handle", handle_);
    const auto stopped = co_await actor_.socket_logic->process_command(Stop());
    if (!stopped) {
      TARNEL_ERROR("Error during final ISocket::close(): {}", stopped.error())
          .with("handle", handle_);
      if (!loop_error_) loop_error_ = stopped.error();
    }
    // A connection announced at the last moment still has to be turned away.
    while (auto event = events_.try_recv()) {
      if (!*event) break;
      std::ignore = co_await process_system_event(actor_, std::move(**event));
    }
    unregister();
    TARNEL_INFO("SocketCore actor task FULLY STOPPED.")
        .with("handle", handle_, "socket_type", socket_type_);
    guard_.finish(std::move(loop_error_));
  }

  /// The names themselves were freed when the shutdown began.
  void unregister() {
    actor_.core.context.inner().unregister_socket(handle_);
    const auto names = std::exchange(actor_.core.core_state.write()->bound_inproc_names, {});
    if (names.empty()) return;
    TARNEL_DEBUG("SocketCore unregistering inproc names: {}", names).with("handle", handle_);
  }

  CoreActor actor_;
  Handle handle_;
  SocketType socket_type_;
  MailboxReceiver mailbox_;
  EventReceiver events_;
  ActorDropGuard guard_;
  bool is_bus_open_ = true;
  bool is_mailbox_open_ = true;
  std::optional<ZmqError> loop_error_;
};

}  // namespace

void spawn_command_loop(std::shared_ptr<ISocket> socket_logic, MailboxReceiver mailbox,
                        EventReceiver events) {
  const async::Executor home = socket_logic->core()->home;
  home.spawn(CommandLoop::run_command_loop(std::make_unique<CommandLoop>(
      std::move(socket_logic), std::move(mailbox), std::move(events))));
}

}  // namespace tarnel
