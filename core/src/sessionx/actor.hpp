#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/semaphore.hpp"
#include "context.hpp"
#include "runtime/actor_drop_guard.hpp"
#include "sessionx/data_path.hpp"
#include "sessionx/regulator.hpp"

namespace tarnel {

struct ActorConfigX {
  std::string target_endpoint_uri;  ///< What the user bound or connected.
  std::string endpoint_uri;         ///< The connection's own URI.
  Context context;
  Monitor monitor_tx;
  bool is_server;  ///< True on the accepting side.
};

enum class ConnectionPhaseX : std::uint8_t {
  Initial,
  HandshakeInProgress,
  WaitingForPipes,
  Operational,
  ShuttingDownStream,
  Terminating,
};

/// One task per TCP or IPC stream: it performs the handshake and then moves frames between the
/// stream and its socket. It holds no locks, and it serves its mailbox whatever the peer does.
///
/// Every failure ends this connection alone and reaches the socket core as `ActorStopping`.
class SessionConnectionActorX {
 public:
  struct Setup {
    Handle handle;
    Handle parent_core_id;
    async::Stream stream;
    ActorConfigX config;
    std::shared_ptr<const ZmtpEngineConfig> engine_config;
    MailboxReceiver mailbox_rx;
    std::shared_ptr<ISocket> socket_logic;
    /// The listener's permit, held until the task ends.
    std::optional<async::OwnedPermit> connection_permit;
    /// The right to share the socket's worker, held while the connection lives.
    std::optional<async::OwnedPermit> home_seat;
  };

  static async::JoinHandle create_and_spawn(Setup setup, const async::Executor& executor,
                                            async::TaskId task_id);

  explicit SessionConnectionActorX(Setup setup);

 private:
  static Task<> run_loop(std::unique_ptr<SessionConnectionActorX> actor, ActorDropGuard guard);

  Task<> serve();
  void process_command(std::optional<Command> command);
  void attach_pipes(ScaInitializePipes pipes);
  void process_system_event(const ReceivedEvent& event);
  void start_handshake_step();
  void handle_handshake_progression(const Result<>& step);
  void check_and_transition_to_operational();
  Task<ZmqError> receive_once_admitted();
  void on_inbound_ended(ZmqError error);
  /// Warns of a peer that reset the connection or went in the middle of a message.
  void warn_if_cut_short() const;
  void on_outbound_ended(const Result<>& outcome);
  void set_fatal_error(ZmqError error);
  /// Ends the serving loop. Of the errors given over all calls, the first is the one that the
  /// session ends with.
  void transition_to_shutdown_stream(std::optional<ZmqError> error);
  Task<> perform_graceful_shutdown();
  void perform_final_cleanup_actions();

  Handle handle_;
  Handle parent_core_id_;
  ActorConfigX config_;
  MailboxReceiver mailbox_rx_;
  EventReceiver event_rx_;
  std::shared_ptr<ISocket> socket_logic_;
  std::optional<async::OwnedPermit> connection_permit_;
  std::optional<async::OwnedPermit> home_seat_;
  std::optional<Instant> handshake_deadline_;
  SessionRegulator regulator_;
  ZmtpProtocolHandlerX protocol_handler_;
  std::optional<DataPath> data_path_;  // Present once the core's pipe is attached.

  ConnectionPhaseX phase_ = ConnectionPhaseX::HandshakeInProgress;
  std::optional<ZmqError> fatal_error_;  ///< The first error that ended the session.
  std::optional<ZmqError> write_error_;

  // The work in progress. It borrows the members above, so it is declared last.
  std::optional<Task<Result<>>> handshake_step_;
  std::optional<Task<>> heartbeat_;
  std::optional<Task<ZmqError>> inbound_;
  std::optional<Task<Result<>>> outbound_;
};

}  // namespace tarnel
