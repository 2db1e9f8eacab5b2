#pragma once

#include <cstddef>

#include "async/broadcast.hpp"
#include "runtime/system_event.hpp"

namespace tarnel {

using EventReceiver = async::Broadcast<SystemEvent>::Subscription;
using ReceivedEvent = async::Broadcast<SystemEvent>::Received;

/// Carries a context's system events, in publication order. Any thread may use it.
///
/// An actor subscribes to the events that concern it. Others are not queued for it, do not wake
/// it and do not count towards its lag.
class EventBus {
 public:
  static constexpr std::size_t capacity = 256;
  /// The handles that it tells apart are from 1 to below this.
  static constexpr Handle handle_limit = Handle{1} << 62;

  EventBus();

  /// Never waits. False if the bus has no subscriber at all.
  bool publish(const SystemEvent& event);

  /// Every event of the context, `capacity` deep.
  EventReceiver subscribe();

  /// What a socket core acts on: its children's events, in-process requests addressed to it, and
  /// its stop signals. Deep enough that its children cannot fill it.
  EventReceiver subscribe_as_core(Handle core);

  /// Only `ContextTerminating` and the `SocketClosing` of `parent`.
  EventReceiver subscribe_to_stop_signals(Handle parent);

  /// The latest `ActorStarted` of any listener.
  EventReceiver subscribe_to_listener_starts();

  std::size_t receiver_count() const { return channel_.subscription_count(); }

 private:
  EventReceiver open(std::size_t depth, std::vector<std::uint64_t> topics);

  async::Broadcast<SystemEvent> channel_;
};

}  // namespace tarnel
