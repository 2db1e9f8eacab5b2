#include "transport/listener.hpp"

#include <limits>

#include "async/select.hpp"
#include "log/log.hpp"
#include "runtime/actor_drop_guard.hpp"

namespace tarnel {
namespace {

/// Keeps a lasting error, such as running out of descriptors, from spinning.
constexpr Duration pause_after_accept_error = 100ms;

/// Owns the listening socket and starts a session for each stream, within the connection limit.
class AcceptLoop {
 public:
  AcceptLoop(std::string uri, async::StreamListener socket,
             std::shared_ptr<const ListenerTransport> transport, ParentSocket parent)
      : log_target(transport->wording().log_target),
        handle_(parent.context.next_handle()),
        uri_(std::move(uri)),
        guard_(parent.context, handle_, ActorType::AcceptLoop, parent.id, uri_),
        socket_(std::move(socket)),
        transport_(std::move(transport)),
        parent_(std::move(parent)),
        limiter_(std::make_shared<async::Semaphore>(
            parent_.options->max_connections.value_or(std::numeric_limits<std::size_t>::max()))) {}

  static Task<> run_accept_loop(std::unique_ptr<AcceptLoop> self) { co_await self->run(); }

 private:
  Task<> run() {
    const std::string_view name = transport_->wording().name;
    TARNEL_DEBUG("{} Accept loop started.", name).with("handle", handle_, "uri", uri_);
    Result<> status;
    while (status) status = co_await accept_one();
    TARNEL_INFO("{} Accept loop {} fully stopped.", name, handle_);
    guard_.finish(status.error());
  }

  /// Fails only if accepting cannot go on.
  Task<Result<>> accept_one() {
    auto permit = co_await limiter_->acquire();
    if (!permit) co_return fail(ZmqError::Internal, transport_->wording().limiter_error);
    auto accepted = co_await socket_.accept();
    if (accepted) {
      set_up_connection(std::move(*accepted), {limiter_, std::move(*permit)});
      co_return {};
    }

    permit.reset();
    const IoError& error = accepted.error();
    TARNEL_ERROR("Error accepting {} connection (listener {}): {}", transport_->wording().name,
                 uri_, error.message);
    offer(parent_.monitor_tx, {SocketEvent::AcceptFailed, uri_, error.message});
    if (error.kind == IoErrorKind::BrokenPipe || error.kind == IoErrorKind::InvalidInput) {
      co_return fail(ZmqError::from_io_endpoint(error, uri_));
    }
    co_await async::sleep(pause_after_accept_error);
    co_return {};
  }

  void set_up_connection(async::StreamListener::Accepted accepted, async::OwnedPermit permit) {
    const std::string peer = transport_->note_accepted(accepted, uri_);
    offer(parent_.monitor_tx, {.kind = SocketEvent::Accepted, .endpoint = uri_, .peer_addr = peer});
    if (!transport_->configure(accepted.stream, peer)) return;
    const std::string connection_uri = std::string(transport_->wording().scheme) + peer;
    const auto started = parent_.start_session(
        {std::move(accepted.stream), connection_uri, uri_, std::nullopt, std::move(permit)});
    if (!started) transport_->note_unannounced(connection_uri, started.error());
  }

  std::string_view log_target;
  Handle handle_;
  std::string uri_;
  ActorDropGuard guard_;
  async::StreamListener socket_;
  std::shared_ptr<const ListenerTransport> transport_;
  ParentSocket parent_;
  std::shared_ptr<async::Semaphore> limiter_;
};

/// Waits for a reason to stop, and then stops the accept loop. Sessions are not its children.
class Listener {
 public:
  Listener(Handle handle, std::string uri, MailboxReceiver mailbox, async::JoinHandle accept_loop,
           std::shared_ptr<const ListenerTransport> transport, const ParentSocket& parent)
      : log_target(transport->wording().log_target),
        wording_(transport->wording()),
        handle_(handle),
        parent_id_(parent.id),
        uri_(std::move(uri)),
        mailbox_(std::move(mailbox)),
        events_(parent.context.event_bus().subscribe_to_stop_signals(parent.id)),
        accept_loop_(std::move(accept_loop)),
        transport_(std::move(transport)),
        guard_(parent.context, handle_, ActorType::Listener, parent.id, uri_) {}

  Listener(const Listener&) = delete;
  ~Listener() {
    const bool is_accepting = !accept_loop_.is_finished();
    if (is_accepting) accept_loop_.abort();
    transport_->clean_up(is_accepting);
  }

  static Task<> run_command_loop(std::unique_ptr<Listener> self) { co_await self->run(); }

 private:
  Task<> run() {
    TARNEL_DEBUG("{} Listener command loop started", wording_.name)
        .with("handle", handle_, "uri", uri_);
    const Result<> reason = co_await wait_for_stop();
    const Result<> joined = co_await stop_accept_loop();
    TARNEL_INFO("{} Listener command loop actor fully stopped.", wording_.name)
        .with("handle", handle_, "uri", uri_);
    guard_.finish(error_of(reason ? joined : reason));
  }

  Task<Result<>> wait_for_stop() {
    auto event = events_.recv();
    auto next_command = mailbox_.recv();
    while (true) {
      const std::size_t source = co_await async::select(event, next_command);
      if (source == 0) co_return on_stop_signal(event.take());
      const std::optional<Command> command = next_command.take();
      if (!command) {
        TARNEL_INFO("{} Listener command mailbox closed, stopping accept loop.", wording_.name)
            .with("handle", handle_, "uri", uri_);
        co_return internal_error("Listener command mailbox closed by peer");
      }
      if (std::holds_alternative<Stop>(*command)) break;
      TARNEL_WARN("{} Listener received unhandled command: {}", wording_.name,
                  debug(variant_name(*command)))
          .with("handle", handle_, "uri", uri_);
    }
    TARNEL_INFO("{} Listener received Stop command", wording_.name)
        .with("handle", handle_, "uri", uri_);
    co_return {};
  }

  Result<> on_stop_signal(const ReceivedEvent& event) const {
    if (!event && event.error().is_lag()) {
      TARNEL_WARN("System event bus lagged{}!", wording_.bus_suffix)
          .with("handle", handle_, "uri", uri_, "skipped", event.error().skipped);
      return internal_error("Listener event bus lagged");
    }
    if (!event) {
      TARNEL_ERROR("System event bus closed unexpectedly{}!", wording_.bus_suffix)
          .with("handle", handle_, "uri", uri_);
      return internal_error("Listener event bus closed");
    }
    if (std::holds_alternative<SocketClosing>(*event)) {
      TARNEL_INFO("{} Listener received SocketClosing for parent, stopping accept loop.",
                  wording_.name)
          .with("handle", handle_, "uri", uri_, "parent_id", parent_id_);
    } else {
      TARNEL_INFO("{} Listener received ContextTerminating, stopping accept loop.", wording_.name)
          .with("handle", handle_, "uri", uri_);
    }
    return {};
  }

  Task<Result<>> stop_accept_loop() {
    accept_loop_.abort();
    TARNEL_DEBUG("{} Listener command loop finished, awaiting accept loop task.", wording_.name)
        .with("handle", handle_, "uri", uri_);
    const auto joined = co_await accept_loop_.join();
    if (joined || joined.error().is_cancelled()) {
      TARNEL_DEBUG("{} Listener accept loop task {}.", wording_.name,
                   joined ? "joined cleanly" : "cancelled")
          .with("handle", handle_, "uri", uri_);
      co_return {};
    }
    const std::string failure = debug(joined.error());
    TARNEL_ERROR("{} Listener accept loop task panicked: {}", wording_.name, failure)
        .with("handle", handle_, "uri", uri_);
    co_return fail(ZmqError::Internal, fmt::format("Listener accept loop panicked{}: {}",
                                                   wording_.error_suffix, failure));
  }

  std::unexpected<ZmqError> internal_error(std::string text) const {
    return fail(ZmqError::Internal, text.append(wording_.error_suffix));
  }

  std::string_view log_target;
  const ListenerTransport::Wording& wording_;
  Handle handle_;
  Handle parent_id_;
  std::string uri_;
  MailboxReceiver mailbox_;
  EventReceiver events_;
  async::JoinHandle accept_loop_;
  std::shared_ptr<const ListenerTransport> transport_;
  ActorDropGuard guard_;
};

}  // namespace

ListenerHandle spawn_listener(Handle handle, std::string uri, async::StreamListener socket,
                              std::shared_ptr<const ListenerTransport> transport,
                              const ParentSocket& parent) {
  auto [mailbox_tx, mailbox_rx] = parent.context.new_mailbox();
  auto accept_loop = async::spawn(AcceptLoop::run_accept_loop(
      std::make_unique<AcceptLoop>(uri, std::move(socket), transport, parent)));
  auto task = async::spawn(Listener::run_command_loop(std::make_unique<Listener>(
      handle, uri, std::move(mailbox_rx), std::move(accept_loop), std::move(transport), parent)));
  return {std::move(mailbox_tx), std::move(task), std::move(uri)};
}

}  // namespace tarnel
