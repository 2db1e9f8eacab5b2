#pragma once

#include <optional>
#include <string>

#include "context.hpp"

namespace tarnel {

/// Brackets an actor's life: `ActorStarted` on construction and `ActorStopping` on destruction,
/// however the actor's task ends.
///
/// Whoever spawns an actor builds its guard and moves it into the task, so the actor is counted
/// from the moment its spawner returns.
class ActorDropGuard {
 public:
  ActorDropGuard(Context context, Handle handle_id, ActorType actor_type,
                 std::optional<Handle> parent_id, std::optional<std::string> endpoint_uri);
  ActorDropGuard(ActorDropGuard&& other) noexcept;
  ~ActorDropGuard();

  /// Publishes the stop now, as a normal one if there is no `error`. An actor that never gets here
  /// is reported as aborted.
  void finish(std::optional<ZmqError> error);

 private:
  std::optional<Context> context_;  // Absent once the stop is published.
  Handle handle_id_;
  ActorType actor_type_;
  std::optional<Handle> parent_id_;
  std::optional<std::string> endpoint_uri_;
};

}  // namespace tarnel
