/*
 * Routes each system event to the subscribers it concerns. publish() has TopicsOf turn the event
 * into topic numbers and passes both to the broadcast channel, while each subscribe function opens
 * a queue with the topics its caller needs. Both sides build their numbers from the same topic
 * functions, so a change to the numbering has to stay in those functions.
 */
#include "runtime/event_bus.hpp"

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::runtime::event_bus";

using Topic = async::Broadcast<SystemEvent>::Topic;
using Topics = std::vector<Topic>;

// About 16.7 million events, against 256 for an ordinary subscription.
constexpr std::size_t core_depth = std::size_t{1} << 24;

// Handles are from 1 to below `handle_limit`, so the topics of sockets start at 4 and none wraps.
constexpr Topic context_terminating = 1;
constexpr Topic listener_started = 2;
// Each socket owns a block of four numbers. Socket 1 has 4 for closing and 5 for addressed events,
// socket 2 has 8 and 9, so neither meets the fixed topics 1 and 2.
constexpr Topic closing_of(Handle socket) { return 4 * socket; }
constexpr Topic addressed_to(Handle socket) { return (4 * socket) + 1; }
// Dividing by 4 gives the handle back only if the multiplication did not wrap.
static_assert(addressed_to(EventBus::handle_limit - 1) / 4 == EventBus::handle_limit - 1);

struct TopicsOf {
  Topics operator()(const ContextTerminating& /*event*/) const { return {context_terminating}; }
  Topics operator()(const SocketClosing& event) const { return {closing_of(event.socket_id)}; }
  Topics operator()(const ActorStopping& event) const { return of_parent(event.parent_id); }

  Topics operator()(const ActorStarted& event) const {
    Topics topics = of_parent(event.parent_id);
    // A listener started under socket 3 goes out on topics 13 and 2.
    if (event.actor_type == ActorType::Listener) topics.push_back(listener_started);
    return topics;
  }

  // Takes the event types without an overload above. One that has neither field does not compile,
  // so a new event must be given a route.
  template <class Event>
  Topics operator()(const Event& event) const {
    if constexpr (requires { event.binder_core_id; }) {
      return {addressed_to(event.binder_core_id)};
    } else {
      return {addressed_to(event.parent_core_id)};
    }
  }

  static Topics of_parent(std::optional<Handle> parent) {
    // An actor without a parent adds no addressed topic.
    return parent ? Topics{addressed_to(*parent)} : Topics{};
  }
};

}  // namespace

EventBus::EventBus() { TARNEL_DEBUG("Created new EventBus").with("capacity", capacity); }

bool EventBus::publish(const SystemEvent& event) {
  TARNEL_TRACE("Publishing event").with("event", debug(event));
  return channel_.send(event, std::visit(TopicsOf(), event)) > 0;
}

EventReceiver EventBus::subscribe() {
  return open(capacity, {async::Broadcast<SystemEvent>::every_topic});
}

EventReceiver EventBus::subscribe_as_core(Handle core) {
  return open(core_depth, {context_terminating, closing_of(core), addressed_to(core)});
}

EventReceiver EventBus::subscribe_to_stop_signals(Handle parent) {
  // Leaves out addressed_to(parent), so events from the parent's other children do not wake the
  // subscriber.
  return open(capacity, {context_terminating, closing_of(parent)});
}

EventReceiver EventBus::subscribe_to_listener_starts() { return open(1, {listener_started}); }

EventReceiver EventBus::open(std::size_t depth, Topics topics) {
  TARNEL_TRACE("Creating new event bus subscription");
  return channel_.subscribe(depth, std::move(topics));
}

}  // namespace tarnel
