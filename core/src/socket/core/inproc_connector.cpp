#include "socket/core/inproc_connector.hpp"

#include <algorithm>

#include "async/select.hpp"
#include "log/log.hpp"
#include "socket/core/inproc_binder.hpp"
#include "transport/endpoint.hpp"
#include "transport/inproc.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::transport::inproc";

/// Removes the connection that the socket made to `uri`, with its pipe state.
std::optional<EndpointInfo> take_connection(SocketCore& core, const std::string& uri) {
  auto state = core.core_state.write();
  const EndpointInfo* record = state->find_endpoint(uri);
  if (!record || !record->is_outbound_connection) return std::nullopt;
  state->remove_pipe_state(*record->pipe_ids);
  return state->take_endpoint(uri);
}

/// Takes out the connects to `uri` that have yet to record their connection. True if there were
/// any.
bool overtake_connects(SocketCore& core, const std::string& uri) {
  const auto is_to_uri = [&](const auto& connect) { return connect.second == uri; };
  return std::erase_if(core.core_state.write()->inproc_connects, is_to_uri) != 0;
}

/// Tells the binder that the connection reading `read_id` has gone, so that it removes its end.
void notify_binder(const SocketCore& core, const std::string& uri, PipeId read_id, Handle binder) {
  const std::string name = uri.substr(inproc_prefix.size());
  TARNEL_DEBUG("Publishing InprocPipePeerClosed event to notify binder")
      .with("connector_core_handle", core.handle, "endpoint_uri", uri)
      .with("target_binder_name", name, "connector_read_pipe_id_closed", read_id);
  if (core.context.event_bus().publish(InprocPipePeerClosed{name, read_id, binder})) return;
  TARNEL_WARN(
      "Failed to publish InprocPipePeerClosed event (binder likely gone or event bus issue)")
      .with("connector_core_handle", core.handle, "endpoint_uri", uri);
}

void report_disconnected(const SocketCore& core, const std::string& uri) {
  if (!offer(core.core_state.read()->monitor_tx, {SocketEvent::Disconnected, uri})) {
    TARNEL_WARN("Failed to send Disconnected monitor event for inproc connection")
        .with("socket_handle", core.handle);
  }
  TARNEL_INFO("Inproc connection disconnected successfully")
      .with("connector_core_handle", core.handle, "endpoint_uri", uri);
}

/// One connect. The socket records nothing until the binder has accepted, and nothing at all if a
/// disconnect has overtaken the connect meanwhile.
class Connect {
 public:
  /// Runs on the core's task, so that the disconnects that the core takes later find the connect.
  Connect(std::shared_ptr<SocketCore> owner, std::string name)
      : owner_(std::move(owner)), name_(std::move(name)), uri_(std::string(inproc_prefix) + name_) {
    auto state = core_.core_state.write();
    number_ = ++state->inproc_connects_made;
    state->inproc_connects.emplace(number_, uri_);
  }
  Connect(const Connect&) = delete;
  ~Connect() { core_.core_state.write()->inproc_connects.erase(number_); }

  Task<Result<>> run() {
    TARNEL_DEBUG("Attempting inproc connect via event")
        .with("connector_core_handle", core_.handle, "inproc_name", name_);
    const auto binder = core_.context.inner().lookup_inproc(name_);
    if (!binder) {
      const ZmqError refusal = name_not_bound(name_);
      TARNEL_WARN("{}", refusal.text())
          .with("connector_core_handle", core_.handle, "inproc_name", name_);
      co_await tell_monitor(SocketEvent::ConnectFailed, refusal.text());
      co_return fail(refusal);
    }
    binder_ = *binder;
    socket_logic_ = core_.get_socket_logic();
    if (!socket_logic_) co_return pattern_is_gone();

    const auto reply = request_connection();
    TARNEL_CO_TRY(reply);
    TARNEL_CO_TRY(co_await await_answer(*reply));
    TARNEL_INFO("Inproc connection established successfully via event bus")
        .with("connector_core_handle", core_.handle, "inproc_name", name_);
    co_await tell_monitor(SocketEvent::Connected, "inproc-binder-for-" + name_);
    co_return co_await attach();
  }

 private:
  std::unexpected<ZmqError> pattern_is_gone() const {
    TARNEL_ERROR(
        "connect_inproc: Failed to get ISocket logic for PipeReaderTask spawning. Aborting "
        "connect.")
        .with("connector_core_handle", core_.handle, "inproc_name", name_);
    const ZmqError error(ZmqError::Internal,
                         "ISocket logic unavailable for inproc connector's PipeReaderTask");
    core_.context.event_bus().publish(ConnectionAttemptFailed{core_.handle, uri_, error});
    return fail(error);
  }

  /// Creates the two pipes and sends the binder its ends.
  Result<async::Receiver<Result<>>> request_connection() {
    const std::size_t capacity =
        std::max(core_.option(&SocketOptions::rcvhwm), core_.option(&SocketOptions::sndhwm));
    ids_.write = core_.context.next_handle();
    ids_.read = core_.context.next_handle();
    auto [to_binder, from_connector] =
        async::channel<Frames, FrameBatch>(capacity, 1, async::Staging::PerTurn);
    auto [to_connector, from_binder] =
        async::channel<Frames, FrameBatch>(capacity, 1, async::Staging::PerTurn);
    auto [reply_tx, reply_rx] = async::oneshot<Result<>>();
    to_binder_ = std::move(to_binder);
    reader_ = std::make_unique<PipeReaderTask>(std::move(from_binder), ids_.read, socket_logic_);

    TARNEL_DEBUG("Publishing InprocBindingRequest event")
        .with("connector_core_handle", core_.handle, "inproc_name", name_);
    if (core_.context.event_bus().publish(
            InprocBindingRequest{name_, uri_, std::move(to_connector), std::move(from_connector),
                                 ids_.read, ids_.write, std::move(reply_tx), binder_})) {
      return std::move(reply_rx);
    }
    TARNEL_ERROR("Failed to publish InprocBindingRequest event to EventBus.")
        .with("connector_core_handle", core_.handle, "inproc_name", name_);
    return fail(ZmqError::Internal, "Event bus publish failed for inproc connect request");
  }

  Task<Result<>> await_answer(async::Receiver<Result<>> reply_rx) {
    // Another subscriber may hold a copy of the request for ever, so the reply channel need not
    // close when the binder goes. Its mailbox does.
    if (const auto mailbox = core_.context.inner().lookup_socket(binder_)) {
      auto reply = reply_rx.recv();
      // The binder may send more than the pipe holds before it answers, as a SUB does.
      const std::size_t first = co_await async::select(
          reply, mailbox->abandoned(), core_.closing.cancelled(), reader_->set_messages_aside());
      if (first == 0) co_return co_await interpret(reply.take());
      if (first == 2) co_return withdraw();
    }
    co_return co_await interpret(reply_rx.try_recv());
  }

  Task<Result<>> interpret(std::optional<Result<>> answer) {
    if (!answer) {
      const auto text =
          fmt::format("Binder for inproc endpoint '{}' failed to reply or disappeared", name_);
      TARNEL_ERROR("{}", text).with("connector_core_handle", core_.handle, "inproc_name", name_);
      co_await tell_monitor(SocketEvent::ConnectFailed, text);
      co_return fail(ZmqError::Internal, text);
    }
    if (!*answer) {
      TARNEL_WARN("Inproc connection rejected by binder: {}", answer->error())
          .with("connector_core_handle", core_.handle, "inproc_name", name_);
      co_await tell_monitor(SocketEvent::ConnectFailed, to_string(answer->error()));
    }
    co_return *answer;
  }

  /// Takes the request back, whether or not the binder has accepted it.
  std::unexpected<ZmqError> withdraw() const {
    core_.context.event_bus().publish(InprocPipePeerClosed{name_, ids_.read, binder_});
    return fail(ZmqError::InvalidState, "Socket is shutting down");
  }

  /// Undoes a connect that a disconnect has overtaken, as that disconnect would have undone it.
  /// The pattern object never hears of the connection.
  Result<> take_back() const {
    notify_binder(core_, uri_, ids_.read, binder_);
    report_disconnected(core_, uri_);
    return {};
  }

  /// The core's task runs between the awaits, so a disconnect or a close can come at any of them.
  Task<Result<>> attach() {
    if (!core_.is_running()) co_return withdraw();
    // Once the connection is recorded, a disconnect finds it there.
    if (core_.core_state.write()->inproc_connects.erase(number_) == 0) co_return take_back();
    const auto replaced = take_connection(core_, uri_);
    record_inproc_end(core_, {uri_, true, ids_, std::move(*to_binder_), binder_});
    if (replaced) {
      std::ignore = co_await replaced->connection_iface->close_connection();
      co_await socket_logic_->pipe_detached(replaced->pipe_ids->read);
    }
    co_await socket_logic_->pipe_attached(ids_.read, ids_.write, std::nullopt);

    auto state = core_.core_state.write();
    if (state->pipes_tx.contains(ids_.write)) {
      state->pipe_reader_task_handles.emplace(ids_.read, PipeReaderTask::spawn(std::move(reader_)));
    }
    co_return {};
  }

  /// Unlike the socket's other monitor events, these wait for room, until the socket closes.
  Task<> tell_monitor(SocketEvent::Kind kind, std::string detail) const {
    const Monitor monitor = core_.core_state.read()->get_monitor_sender_clone();
    if (!monitor) co_return;
    SocketEvent event{kind, uri_};
    (kind == SocketEvent::Connected ? event.peer_addr : event.error_msg) = std::move(detail);
    co_await async::select(monitor->send(std::move(event)), core_.closing.cancelled());
  }

  std::shared_ptr<SocketCore> owner_;
  SocketCore& core_ = *owner_;
  std::uint64_t number_ = 0;  ///< Its key among the core's `inproc_connects`.
  std::string name_;
  std::string uri_;
  Handle binder_ = 0;
  std::shared_ptr<ISocket> socket_logic_;
  PipeIds ids_{};
  std::optional<InprocPipeSender> to_binder_;
  std::unique_ptr<PipeReaderTask> reader_;
};

Task<> run_connect(std::unique_ptr<Connect> connect, ReplySender<> reply_tx) {
  Result<> outcome = co_await connect->run();
  reply_tx.send(std::move(outcome));
}

}  // namespace

void connect_inproc(std::shared_ptr<SocketCore> core, std::string name, ReplySender<> reply_tx) {
  async::spawn(run_connect(std::make_unique<Connect>(std::move(core), std::move(name)),
                           std::move(reply_tx)));
}

Task<Result<>> disconnect_inproc(CoreActor& actor, std::string uri) {
  const Handle handle = actor.handle;
  if (uri == inproc_prefix) {
    TARNEL_WARN("Invalid inproc URI for disconnect")
        .with("connector_core_handle", handle, "endpoint_uri", uri);
    co_return fail(ZmqError::InvalidEndpoint, uri);
  }
  TARNEL_DEBUG("Disconnecting inproc endpoint via event")
      .with("connector_core_handle", handle, "endpoint_uri", uri);
  const auto record = take_connection(actor.core, uri);
  const bool has_overtaken = overtake_connects(actor.core, uri);
  if (!record) {
    if (has_overtaken) {
      TARNEL_DEBUG("Inproc disconnect overtook a connect, which is undone once its binder answers.")
          .with("connector_core_handle", handle, "endpoint_uri", uri);
    } else {
      TARNEL_WARN("Endpoint not found for inproc disconnect (already removed or connect failed?).")
          .with("connector_core_handle", handle, "endpoint_uri", uri);
    }
    co_return {};
  }

  const auto& connection =
      dynamic_cast<const InprocConnection&>(record->connection_iface->as_any());
  notify_binder(actor.core, uri, record->pipe_ids->read, connection.binder());
  co_await actor.socket_logic->pipe_detached(record->pipe_ids->read);
  TARNEL_DEBUG("Notified ISocket of inproc pipe detachment")
      .with("connector_core_handle", handle, "endpoint_uri", uri);
  report_disconnected(actor.core, uri);
  co_return {};
}

}  // namespace tarnel
