/*
 * Dials one endpoint until a stream has been handed to a session, a failure is fatal, or a stop
 * signal arrives. Each attempt first checks for a stop and then races the dial against one.
 * Between attempts the task sleeps for a delay that can double up to a cap, and a listener
 * starting in the same context ends the sleep early. Both ways out of the loop finish the guard,
 * with the last error or with none.
 */
#include "transport/connecter.hpp"

#include <algorithm>

#include "async/select.hpp"
#include "log/log.hpp"
#include "runtime/actor_drop_guard.hpp"

namespace tarnel {
namespace {

// Whatever the stop receiver yields ends the connecter, even an error: after a lag, the event that
// was missed may have been the stop itself.
std::string_view pre_connect_text(const ReceivedEvent& signal) {
  if (!signal) {
    return signal.error().is_lag() ? "Event bus lagged (pre-connect)."
                                   : "Event bus closed (pre-connect).";
  }
  return std::holds_alternative<SocketClosing>(*signal)
             ? "Shutdown by parent SocketClosing (pre-connect)."
             : "Shutdown by ContextTerminating (pre-connect).";
}

class Connecter {
 public:
  Connecter(ConnectRequest request, std::unique_ptr<const ConnecterTransport> transport,
            std::uint32_t attempts)
      : log_target(transport->wording().log_target),
        transport_(std::move(transport)),
        request_(std::move(request)),
        stop_signals_(parent().context.event_bus().subscribe_to_stop_signals(parent().id)),
        listener_starts_(parent().context.event_bus().subscribe_to_listener_starts()),
        guard_(parent().context, request_.handle, ActorType::Connecter, parent().id, uri()),
        attempts_(attempts),
        delay_(parent().options->reconnect_ivl.value_or(1s)) {
    // Catches up with attempts made before this connecter existed. With a base of 100 ms, a cap of
    // 1 s and 3 earlier attempts, the delay starts at 800 ms.
    for (std::uint32_t i = 0; i < std::min(attempts, 31U); ++i) grow_delay();
  }

  // The parameter ties the connecter's life to the task, so aborting the task also destroys the
  // guard.
  static Task<> run_connect_loop(std::unique_ptr<Connecter> self) { co_await self->run(); }

 private:
  /// How an attempt that did not succeed leaves the connecter.
  struct Failure {
    ZmqError error;
    bool is_fatal;
  };

  const ParentSocket& parent() const { return request_.parent; }
  const std::string& uri() const { return request_.endpoint.uri; }

  Task<> run() {
    std::optional<Failure> failure = co_await attempt();
    // Sent once, after the first failure; later waits are announced by `ConnectRetried` alone.
    if (failure && !failure->is_fatal) {
      offer(parent().monitor_tx, {SocketEvent::ConnectDelayed, uri(), to_string(failure->error)});
    }
    while (failure && !failure->is_fatal) {
      const bool should_retry = co_await wait_for_retry_delay_internal();
      // A stop during the wait only finishes the guard. A stop during an attempt comes back as a
      // fatal failure instead, and is also reported to the event bus and the monitor.
      if (!should_retry) {
        finish(prefixed_error("Connecter shutdown by event retry delay."));
        co_return;
      }
      failure = co_await attempt();
    }
    if (failure) report(failure->error);
    finish(failure ? std::optional(failure->error) : std::nullopt);
  }

  Task<std::optional<Failure>> attempt() {
    ++attempts_;
    if (const auto signal = stop_signals_.try_recv()) {
      co_return Failure{ZmqError(ZmqError::Internal, pre_connect_text(*signal)), true};
    }
    // This attempt sees every listener started so far; only a later one is news.
    while (listener_starts_.try_recv()) {
    }
    TARNEL_DEBUG("{} connect attempt #{}", transport_->wording().attempt, attempts_)
        .with("handle", request_.handle, "uri", uri());

    auto connecting = transport_->try_connect_once(request_);
    const std::size_t first = co_await async::select(stop_signals_.recv(), connecting);
    // Returning destroys the unfinished dial, which is why `try_connect_once` must leave nothing
    // behind when cancelled.
    if (first == 0) co_return failed(prefixed_error("Connect aborted by system event."), true);
    auto connected = connecting.take();
    if (!connected) co_return failed(connected.error(), is_fatal_connect_error(connected.error()));

    if (parent().start_session({std::move(connected->stream), std::move(connected->uri),
                                request_.target_endpoint_uri, request_.handle, std::nullopt})) {
      co_return std::nullopt;
    }
    // Fatal although the dial succeeded: if the session cannot be started, dialling again is not
    // tried.
    co_return Failure{transport_->unannounced(request_), true};
  }

  /// False if the connecter is to stop. A listener that starts in this context cuts the wait short.
  Task<bool> wait_for_retry_delay_internal() {
    TARNEL_DEBUG("{}Connecter waiting before attempt #{}", transport_->wording().prefix,
                 attempts_ + 1)
        .with("handle", request_.handle, "uri", uri(), "delay", debug(delay_));
    offer(parent().monitor_tx,
          {.kind = SocketEvent::ConnectRetried, .endpoint = uri(), .interval = delay_});
    const std::size_t first =
        co_await async::select(stop_signals_.recv(), listener_starts_.recv(), async::sleep(delay_));
    // Grown after the wait, so that the monitor was told the delay really used. A wait cut short
    // by a listener grows it too.
    grow_delay();
    // Only index 0 is a stop; a listener's start and the end of the sleep both lead to another
    // attempt.
    co_return first != 0;
  }

  void grow_delay() {
    const Duration cap = parent().options->reconnect_ivl_max.value_or(0s);
    // Without a positive cap the delay stays constant. A cap below the base lowers it: 1 s with a
    // cap of 500 ms becomes 500 ms.
    if (cap > 0s) delay_ = std::min(2 * delay_, cap);
  }

  Failure failed(ZmqError error, bool is_fatal) const {
    transport_->note_failure(request_, attempts_, error, is_fatal);
    return {std::move(error), is_fatal};
  }

  ZmqError prefixed_error(std::string_view text) const {
    return {ZmqError::Internal, std::string(transport_->wording().prefix).append(text)};
  }

  void report(const ZmqError& error) const {
    parent().context.event_bus().publish(ConnectionAttemptFailed{parent().id, uri(), error});
    offer(parent().monitor_tx, {SocketEvent::ConnectFailed, uri(), to_string(error)});
  }

  void finish(std::optional<ZmqError> error) {
    TARNEL_INFO("{}", transport_->wording().stopped).with("handle", request_.handle, "uri", uri());
    guard_.finish(std::move(error));
  }

  // The order of the members matters. This one reads `transport` before the next takes it over,
  // and those after `request_` are initialised through `parent()`, which reads `request_`.
  std::string_view log_target;
  std::unique_ptr<const ConnecterTransport> transport_;
  ConnectRequest request_;
  EventReceiver stop_signals_;
  EventReceiver listener_starts_;
  ActorDropGuard guard_;
  std::uint32_t attempts_;
  Duration delay_;
};

}  // namespace

async::JoinHandle spawn_connecter(ConnectRequest request,
                                  std::unique_ptr<const ConnecterTransport> transport,
                                  std::uint32_t start_attempt) {
  return async::spawn(Connecter::run_connect_loop(
      std::make_unique<Connecter>(std::move(request), std::move(transport), start_attempt)));
}

bool is_fatal_connect_error(const ZmqError& error) {
  if (!error.is(ZmqError::IoError)) {
    return error.is(ZmqError::InvalidEndpoint, ZmqError::DnsResolutionFailed,
                    ZmqError::UnsupportedTransport);
  }
  // An I/O error of any other kind counts as passing and is retried.
  const IoErrorKind kind = error.kind();
  return kind == IoErrorKind::PermissionDenied || kind == IoErrorKind::AddrInUse ||
         kind == IoErrorKind::AddrNotAvailable || kind == IoErrorKind::InvalidInput;
}

}  // namespace tarnel
