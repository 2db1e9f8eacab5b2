#include "runtime/actor_drop_guard.hpp"

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::runtime::actor_drop_guard";

}  // namespace

ActorDropGuard::ActorDropGuard(Context context, Handle handle_id, ActorType actor_type,
                               std::optional<Handle> parent_id,
                               std::optional<std::string> endpoint_uri)
    : context_(std::move(context)),
      handle_id_(handle_id),
      actor_type_(actor_type),
      parent_id_(parent_id),
      endpoint_uri_(std::move(endpoint_uri)) {
  context_->publish_actor_started(handle_id_, actor_type_, parent_id_);
}

ActorDropGuard::ActorDropGuard(ActorDropGuard&& other) noexcept
    : context_(std::exchange(other.context_, std::nullopt)),
      handle_id_(other.handle_id_),
      actor_type_(other.actor_type_),
      parent_id_(other.parent_id_),
      endpoint_uri_(std::move(other.endpoint_uri_)) {}

ActorDropGuard::~ActorDropGuard() {
  if (context_) finish(ZmqError(ZmqError::Internal, "Actor task cancelled/aborted"));
}

void ActorDropGuard::finish(std::optional<ZmqError> error) {
  if (error) {
    TARNEL_DEBUG("ActorDropGuard: Actor {} ({}) stopping abnormally (error: {}). Publishing stop.",
                 handle_id_, actor_type_, *error);
  }
  std::exchange(context_, std::nullopt)
      ->publish_actor_stopping(handle_id_, actor_type_, parent_id_, std::move(endpoint_uri_),
                               std::move(error));
}

}  // namespace tarnel
