#include "sessionx/actor.hpp"

#include "async/select.hpp"
#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::sessionx::actor";

using Phase = ConnectionPhaseX;

/// The outcome of a finished piece of work, which is then gone.
template <class T>
T finish(std::optional<Task<T>>& work) {
  return std::exchange(work, std::nullopt)->take();
}

}  // namespace

SessionConnectionActorX::SessionConnectionActorX(Setup setup)
    : handle_(setup.handle),
      parent_core_id_(setup.parent_core_id),
      config_(std::move(setup.config)),
      mailbox_rx_(std::move(setup.mailbox_rx)),
      event_rx_(config_.context.event_bus().subscribe_to_stop_signals(parent_core_id_)),
      socket_logic_(std::move(setup.socket_logic)),
      connection_permit_(std::move(setup.connection_permit)),
      home_seat_(std::move(setup.home_seat)),
      protocol_handler_(handle_, config_.is_server, std::move(setup.stream), setup.engine_config) {
  if (const auto limit = setup.engine_config->handshake_ivl) {
    handshake_deadline_ = deadline_after(*limit);
  }
}

async::JoinHandle SessionConnectionActorX::create_and_spawn(Setup setup,
                                                            const async::Executor& executor,
                                                            async::TaskId task_id) {
  auto actor = std::make_unique<SessionConnectionActorX>(std::move(setup));
  const ActorConfigX& config = actor->config_;
  TARNEL_INFO("SessionConnectionActorX started.")
      .with("sca_handle", actor->handle_, "uri", config.endpoint_uri)
      .with("role", config.is_server ? "Server" : "Client");
  ActorDropGuard guard(config.context, actor->handle_, ActorType::Session, actor->parent_core_id_,
                       config.endpoint_uri);
  return executor.spawn(run_loop(std::move(actor), std::move(guard)), task_id);
}

Task<> SessionConnectionActorX::run_loop(std::unique_ptr<SessionConnectionActorX> actor,
                                         ActorDropGuard guard) {
  co_await actor->serve();
  co_await actor->perform_graceful_shutdown();
  const Handle handle = actor->handle_;
  TARNEL_INFO("SCA loop finished. Final phase: Terminating.").with("sca_handle", handle);

  // Only the permit stays for the penalty, so nobody waits on the mailbox of a dead session.
  const auto permit = std::move(actor->connection_permit_);
  const std::string uri = actor->config_.endpoint_uri;
  const SessionRegulator regulator = actor->regulator_;
  const bool has_failed = actor->fatal_error_.has_value();
  guard.finish(std::move(actor->fatal_error_));
  actor.reset();
  if (has_failed) co_await regulator.enforce_min_lifespan();
  TARNEL_INFO("SCA {} fully stopped.", uri).with("sca_handle", handle);
}

Task<> SessionConnectionActorX::serve() {
  enum Source : std::uint8_t { Mailbox, Bus, HandshakeStep, PongOverdue, Inbound, Outbound };
  auto command = mailbox_rx_.recv();
  auto event = event_rx_.recv();
  start_handshake_step();
  while (phase_ != Phase::ShuttingDownStream) {
    const std::size_t source =
        co_await async::select(command, event, handshake_step_, heartbeat_, inbound_, outbound_);
    switch (static_cast<Source>(source)) {
      case Mailbox:
        process_command(command.take());
        break;
      case Bus:
        process_system_event(event.take());
        break;
      case HandshakeStep:
        handle_handshake_progression(finish(handshake_step_));
        break;
      case PongOverdue:
        finish(heartbeat_);
        set_fatal_error(ZmqError(ZmqError::Timeout));
        break;
      case Inbound:
        on_inbound_ended(finish(inbound_));
        break;
      case Outbound:
        on_outbound_ended(finish(outbound_));
        break;
    }
  }
}

void SessionConnectionActorX::process_command(std::optional<Command> command) {
  if (!command) {
    TARNEL_INFO("SCA Command mailbox closed.").with("sca_handle", handle_);
    transition_to_shutdown_stream(std::nullopt);
    return;
  }
  TARNEL_DEBUG("Processing ScaCommand: {}", debug(*command)).with("sca_handle", handle_);
  if (std::holds_alternative<Stop>(*command)) {
    TARNEL_INFO("Received Stop command.").with("sca_handle", handle_);
    transition_to_shutdown_stream(std::nullopt);
  } else if (auto* pipes = std::get_if<ScaInitializePipes>(&*command)) {
    attach_pipes(std::move(*pipes));
  } else {
    TARNEL_WARN("Received unexpected Command variant: {}", debug(variant_name(*command)))
        .with("sca_handle", handle_);
  }
}

void SessionConnectionActorX::attach_pipes(ScaInitializePipes pipes) {
  if (pipes.sca_handle_id != handle_) {
    TARNEL_WARN("Received ScaInitializePipes for wrong actor. Ignoring.")
        .with("sca_handle", handle_, "expected_id", pipes.sca_handle_id);
    return;
  }
  if (data_path_) {
    TARNEL_WARN("Already attached. Ignoring ScaInitializePipes.").with("sca_handle", handle_);
    return;
  }
  data_path_.emplace(handle_, parent_core_id_, config_.is_server, protocol_handler_, *socket_logic_,
                     std::move(pipes));
  TARNEL_INFO("Core pipes attached via ScaInitializePipes.")
      .with("sca_handle", handle_, "core_read_id", data_path_->core_pipe_read_id());
  check_and_transition_to_operational();
}

void SessionConnectionActorX::process_system_event(const ReceivedEvent& event) {
  if (!event) {
    const std::uint64_t skipped = event.error().skipped;
    set_fatal_error({ZmqError::Internal, event.error().is_lag()
                                             ? fmt::format("System event lagged by {}", skipped)
                                             : "System event channel closed"});
  } else if (const auto* closing = std::get_if<SocketClosing>(&*event)) {
    TARNEL_INFO("Parent SocketCore ({}) closing.", parent_core_id_).with("sca_handle", handle_);
    if (closing->is_lingering) return;
    transition_to_shutdown_stream(ZmqError(ZmqError::Internal, "Parent socket closing"));
  } else {
    TARNEL_INFO("Received ContextTerminating.").with("sca_handle", handle_);
    transition_to_shutdown_stream(ZmqError(ZmqError::Internal, "Context terminating"));
  }
}

/// The overall deadline is looked at between steps; each step has limits of its own.
void SessionConnectionActorX::start_handshake_step() {
  if (handshake_deadline_ && Clock::now() >= *handshake_deadline_) {
    TARNEL_WARN("Overall ZMTP handshake timed out.")
        .with("sca_handle", handle_, "uri", config_.endpoint_uri);
    set_fatal_error(ZmqError(ZmqError::Timeout));
  } else {
    handshake_step_ = protocol_handler_.advance_handshake_step_impl();
  }
}

void SessionConnectionActorX::handle_handshake_progression(const Result<>& step) {
  if (!step) {
    set_fatal_error(step.error());
  } else if (!protocol_handler_.is_handshake_complete()) {
    start_handshake_step();
  } else {
    TARNEL_INFO("Handshake complete via ZmtpProtocolHandlerX.").with("sca_handle", handle_);
    phase_ = Phase::WaitingForPipes;
    check_and_transition_to_operational();
  }
}

void SessionConnectionActorX::check_and_transition_to_operational() {
  if (phase_ != Phase::WaitingForPipes || !data_path_) return;
  TARNEL_INFO("Transitioning to Operational phase.").with("sca_handle", handle_);
  phase_ = Phase::Operational;
  heartbeat_ = protocol_handler_.heartbeat().watch_peer();
  inbound_ = receive_once_admitted();
  outbound_ = data_path_->run_outbound();

  const HandshakeFindings& peer = protocol_handler_.findings();
  if (config_.context.event_bus().publish(
          PeerIdentityEstablished{parent_core_id_, data_path_->core_pipe_read_id(), peer.identity,
                                  peer.socket_type, peer.identity_is_user_name})) {
    TARNEL_DEBUG("Published PeerIdentityEstablished event.").with("sca_handle", handle_);
  } else {
    TARNEL_WARN("Failed to publish PeerIdentityEstablished event.").with("sca_handle", handle_);
  }
}

Task<ZmqError> SessionConnectionActorX::receive_once_admitted() {
  co_await data_path_->admitted();
  // Not earlier, so that whoever waits for this event can send to the peer at once.
  offer(config_.monitor_tx, {SocketEvent::HandshakeSucceeded, config_.endpoint_uri});
  co_return co_await data_path_->run_inbound();
}

void SessionConnectionActorX::on_inbound_ended(ZmqError error) {
  if (write_error_ || !error.is(ZmqError::ConnectionClosed)) {
    set_fatal_error(write_error_.value_or(error));
    return;
  }
  TARNEL_INFO("Peer closed connection (data phase).").with("sca_handle", handle_);
  warn_if_cut_short();
  transition_to_shutdown_stream(std::move(error));
}

/// A peer that goes between messages ends the session normally, and the socket core hears of it
/// without a warning; only the session knows what the end cut short.
void SessionConnectionActorX::warn_if_cut_short() const {
  const StreamEnd end = protocol_handler_.stream_end();
  const std::size_t frames = data_path_->unfinished_frames();
  if (end.is_reset) {
    TARNEL_WARN("Peer reset connection (data phase).")
        .with("sca_handle", handle_, "uri", config_.endpoint_uri, "frames_received", frames)
        .with("frame_bytes_received", end.frame_bytes, "frame_length", end.frame_length);
  } else if (frames != 0 || end.frame_bytes != 0) {
    TARNEL_WARN("Peer closed connection in the middle of a message (data phase).")
        .with("sca_handle", handle_, "uri", config_.endpoint_uri, "frames_received", frames)
        .with("frame_bytes_received", end.frame_bytes, "frame_length", end.frame_length);
  }
}

void SessionConnectionActorX::on_outbound_ended(const Result<>& outcome) {
  if (outcome) {
    TARNEL_INFO("Pipe from SocketCore closed.").with("sca_handle", handle_);
    transition_to_shutdown_stream(ZmqError(ZmqError::ConnectionClosed));
  } else if (outcome.error().is(ZmqError::ConnectionClosed)) {
    // The peer has gone, but what it sent before is still to be delivered.
    write_error_ = outcome.error();
    heartbeat_.reset();
    data_path_->close_pipe();
    protocol_handler_.stop_receiving();
  } else {
    set_fatal_error(outcome.error());
  }
}

void SessionConnectionActorX::set_fatal_error(ZmqError error) {
  TARNEL_ERROR("SCA fatal error.")
      .with("sca_handle", handle_, "uri", config_.endpoint_uri, "err", error);
  transition_to_shutdown_stream(std::move(error));
}

void SessionConnectionActorX::transition_to_shutdown_stream(std::optional<ZmqError> error) {
  TARNEL_INFO("Transitioning to ShuttingDownStream phase.").with("sca_handle", handle_);
  if (!fatal_error_) fatal_error_ = std::move(error);
  phase_ = Phase::ShuttingDownStream;
}

Task<> SessionConnectionActorX::perform_graceful_shutdown() {
  TARNEL_INFO("SCA performing graceful shutdown of stream.").with("sca_handle", handle_);
  handshake_step_.reset();
  heartbeat_.reset();
  inbound_.reset();
  outbound_.reset();
  if (data_path_) co_await data_path_->finish_delivery();
  co_await protocol_handler_.initiate_stream_shutdown();
  perform_final_cleanup_actions();
}

void SessionConnectionActorX::perform_final_cleanup_actions() {
  data_path_.reset();
  home_seat_.reset();
  phase_ = Phase::Terminating;
  TARNEL_DEBUG("SCA final cleanup actions complete.").with("sca_handle", handle_);
}

}  // namespace tarnel
