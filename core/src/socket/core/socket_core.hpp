#pragma once

#include <memory>
#include <utility>

#include "async/guarded.hpp"
#include "async/semaphore.hpp"
#include "context.hpp"
#include "socket/core/hot_options.hpp"
#include "socket/core/state.hpp"

namespace tarnel {

/// The part of a socket that its core actor shares with its pattern object. Any thread may use it.
///
/// The pattern object holds the core, and the core only a weak reference back.
class SocketCore {
 public:
  /// Builds the core and its pattern object and starts the core's task on `home`.
  static Socket create_and_spawn(Handle handle, const Context& context, SocketType socket_type,
                                 SocketOptions options, const async::Executor& home);

  SocketCore(Context owner, MailboxSender mailbox, async::Executor worker, CoreState state);

  /// False from the first step of the shutdown on, when `closing` is cancelled. The core's phase
  /// stays `Running` a little longer (`CoreActor::is_in_running_phase`).
  bool is_running() const { return !closing.is_cancelled(); }

  /// Null once the pattern object is gone.
  std::shared_ptr<ISocket> get_socket_logic() const { return socket_logic_.lock(); }

  /// The current value of one option, read under the core's lock. Sends and receives read
  /// `hot_options` instead.
  template <class T>
  T option(T SocketOptions::* field) const {
    return *core_state.read()->options.*field;
  }

  /// Replaces the options with a copy that `change` has edited, unless it fails.
  template <class Change>
  Result<> update_core_option(Change change) {
    auto state = core_state.write();
    SocketOptions edited = *state->options;
    TARNEL_TRY(change(edited));
    state->options = std::make_shared<const SocketOptions>(std::move(edited));
    hot_options_.publish(*state->options);
    return {};
  }

  const HotOptions& hot_options() const { return hot_options_; }

  void send_monitor_event(SocketEvent event) const {
    core_state.read()->send_monitor_event(std::move(event));
  }

  /// A copy, which may be kept across an await.
  std::optional<EndpointInfo> record_under(const std::string& key) const;

  // Both are null once the connection's record is gone.
  PeerRef peer_of(PipeId pipe_read_id) const;
  std::shared_ptr<ISocketConnection> connection_to(const Peer& peer) const;

  const Context context;
  const MailboxSender command_sender;
  const Handle handle;
  /// Where the socket's own tasks run. They therefore interleave only where they await.
  const async::Executor home;
  /// Cancelled when the shutdown starts, which ends every wait on the socket.
  const async::CancellationToken closing;
  RwGuarded<CoreState> core_state;

 private:
  std::weak_ptr<ISocket> socket_logic_;  // Set before the core's task starts.
  HotOptions hot_options_;
};

/// The pattern object for the core's socket type.
std::shared_ptr<ISocket> create_pattern(const std::shared_ptr<SocketCore>& core);

}  // namespace tarnel
