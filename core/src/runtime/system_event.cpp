/*
 * Turns system events and related runtime types into one-line debug text for logs such as the
 * event bus's trace. debug(SystemEvent) visits the variant, and overload resolution picks the
 * form_of for the event it holds. Those functions build their text with DebugStruct and call the
 * other debug overloads for nested values.
 */
#include "runtime/system_event.hpp"

#include <array>

namespace tarnel {
namespace {

std::string form_of(const ContextTerminating& /*event*/) { return "ContextTerminating"; }

std::string form_of(const SocketClosing& event) {
  return DebugStruct("SocketClosing").field("socket_id", event.socket_id).finish();
}

// Returns the builder unfinished, so that ActorStopping can append its own fields after the three
// that both actor events share. The caller has to call finish().
DebugStruct actor_form(std::string_view name, const auto& event) {
  return DebugStruct(name)
      .field("handle_id", event.handle_id)
      .field("actor_type", event.actor_type)
      .field("parent_id", event.parent_id);
}

std::string form_of(const ActorStarted& event) {
  return actor_form("ActorStarted", event).finish();
}

std::string form_of(const ActorStopping& event) {
  return actor_form("ActorStopping", event)
      .field("endpoint_uri", event.endpoint_uri)
      .field("error", event.error)
      .finish();
}

std::string form_of(const NewConnectionEstablished& event) {
  const auto& task = event.managing_actor_task_id;
  return DebugStruct("NewConnectionEstablished")
      .field("parent_core_id", event.parent_core_id)
      .field("endpoint_uri", event.endpoint_uri)
      .field("target_endpoint_uri", event.target_endpoint_uri)
      .field("connection_iface_is_some", event.connection_iface != nullptr)
      .field("interaction_model", event.interaction_model)
      .verbatim("managing_actor_task_id", task ? "Some(" + debug(*task) + ")" : "None")
      .finish();
}

std::string form_of(const PeerIdentityEstablished& event) {
  return DebugStruct("PeerIdentityEstablished")
      .field("parent_core_id", event.parent_core_id)
      .field("connection_identifier", event.connection_identifier)
      .field("peer_identity", event.peer_identity)
      .field("peer_socket_type", event.peer_socket_type)
      .finish();
}

std::string form_of(const ConnectionAttemptFailed& event) {
  return DebugStruct("ConnectionAttemptFailed")
      .field("parent_core_id", event.parent_core_id)
      .field("target_endpoint_uri", event.target_endpoint_uri)
      .field("error", event.error)
      .finish();
}

// Stands for the whole event without its fields, among them pipe ends and a reply sender.
std::string form_of(const InprocBindingRequest& /*event*/) { return "InprocBindingRequest { .. }"; }

std::string form_of(const InprocPipePeerClosed& /*event*/) { return "InprocPipePeerClosed { .. }"; }

}  // namespace

std::string debug(ActorType type) {
  // Indexed by the enumerator's value, so the order must match ActorType: Session is 3 and finds
  // the fourth name. A new actor type needs its name at the same position.
  static constexpr std::array names{"SocketCore", "Listener",  "AcceptLoop",     "Session",
                                    "PipeReader", "Connecter", "ContextListener"};
  return names[std::to_underlying(type)];
}

std::string debug(async::TaskId id) { return fmt::format("Id({})", std::to_underlying(id)); }

std::string debug(const async::JoinError& error) {
  if (error.is_cancelled()) return fmt::format("JoinError::Cancelled({})", debug(error.id));
  // Reads the failure only once cancellation is ruled out, so an error of the other kind must
  // carry one.
  return fmt::format("JoinError::Failed({}, {})", debug(error.id), debug(*error.failure));
}

std::string debug(const ConnectionInteractionModel& model) {
  const auto* session = std::get_if<ViaSca>(&model);
  // Whatever is not ViaSca prints as ViaUringFd, which holds with just two alternatives. A third
  // would need its own branch here.
  if (!session) return DebugStruct("ViaUringFd").verbatim("_fd_placeholder", "()").finish();
  return DebugStruct("ViaSca")
      .field("sca_mailbox_closed", session->sca_mailbox.is_abandoned())
      .field("sca_handle_id", session->sca_handle_id)
      .finish();
}

std::string debug(const SystemEvent& event) {
  // A new event type without a form_of overload fails to compile here.
  return std::visit([](const auto& variant) { return form_of(variant); }, event);
}

}  // namespace tarnel
