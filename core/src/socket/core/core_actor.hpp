#pragma once

#include <map>
#include <memory>
#include <string>

#include "socket/core/shutdown_coordinator.hpp"
#include "socket/core/socket_core.hpp"
#include "transport/parent_socket.hpp"

namespace tarnel {

/// What the socket core's task owns. Its handlers borrow it, one at a time, each awaited to its
/// end.
struct CoreActor {
  struct Connecter {
    std::string dialled_uri;
    std::string target_endpoint_uri;
    async::JoinHandle task;
  };

  explicit CoreActor(std::shared_ptr<ISocket> pattern)
      : socket_logic(std::move(pattern)),
        core(*socket_logic->core()),
        handle(core.handle),
        shutdown_coordinator{handle} {}

  /// False once `initiate_core_shutdown` has sent its stop requests, which is later than
  /// `SocketCore::is_running` turns false.
  bool is_in_running_phase() const {
    return shutdown_coordinator.current_phase == ShutdownPhase::Running;
  }

  /// The socket as a listener or connecter started now will see it.
  ParentSocket as_parent() const {
    const auto state = core.core_state.read();
    return {handle,   core.context, state->options, socket_logic, state->get_monitor_sender_clone(),
            home_seat};
  }

  std::shared_ptr<ISocket> socket_logic;
  SocketCore& core;
  Handle handle;
  ShutdownCoordinator shutdown_coordinator;
  std::map<Handle, Connecter> connecters;  ///< Those whose outcome is still wanted.
  /// The latest send or receive that the mailbox brought. Each runs on a task of its own once the
  /// one before it has ended, so they keep their order and none holds up the core.
  std::optional<async::JoinHandle> latest_user_transfer;
  std::shared_ptr<async::Semaphore> home_seat = std::make_shared<async::Semaphore>(1);
};

}  // namespace tarnel
