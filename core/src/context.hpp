#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/guarded.hpp"
#include "async/spawn.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/waitgroup.hpp"
#include "socket/socket.hpp"

namespace tarnel {

/// Hands out the handles of one context, each once, from `first` up. Any thread may use it.
///
/// No handle is 0, which the event bus keeps for everyone, and none reaches the bus's
/// `handle_limit`. Rather than hand out such a handle, `next` ends the process; at a billion
/// handles a second, a counter from 1 reaches the limit after 146 years.
class HandleCounter {
 public:
  explicit HandleCounter(Handle first = 1) : next_(first) {}

  Handle next();

 private:
  std::atomic<Handle> next_;
};

/// What the copies of a `Context` share. Any thread may use it.
class ContextInner {
 public:
  explicit ContextInner(std::size_t capacity) : mailbox_capacity(capacity) {}

  void register_socket(Handle handle, MailboxSender mailbox);
  void unregister_socket(Handle handle);
  std::optional<MailboxSender> lookup_socket(Handle handle) const;

  Result<> register_inproc(const std::string& name, Handle binder);

  /// Frees the name only if `binder` still holds it.
  void unregister_inproc(const std::string& name, Handle binder);
  std::optional<Handle> lookup_inproc(const std::string& name) const;

  HandleCounter next_handle_id;
  EventBus event_bus;
  WaitGroup actor_wait_group;
  const std::size_t mailbox_capacity;

 private:
  RwGuarded<std::unordered_map<Handle, MailboxSender>> socket_mailboxes_;
  RwGuarded<std::unordered_map<std::string, Handle>> inproc_bindings_;
};

/// Creates sockets. Those of one context share its in-process names. Copies refer to the same
/// context, which lives as long as any copy or any of its sockets.
class Context {
 public:
  static constexpr std::size_t default_mailbox_capacity = 512;

  Context() : Context(default_mailbox_capacity) {}

  /// A context whose actors have mailboxes of this capacity, and at least 1. It never fails.
  static Result<Context> with_capacity(std::optional<std::size_t> mailbox_capacity);

  /// A new socket whose own tasks and first connection run on `home`. Sending and receiving is
  /// fastest from a task on the same worker. The default needs a running task.
  Result<Socket> socket(SocketType socket_type,
                        const async::Executor& home = async::Executor::next()) const;

  /// Counts the running actors: zero once every socket has been closed and has finished lingering.
  WaitGroup& wait_group() const { return inner_->actor_wait_group; }

  // The rest is for the library's actors.

  ContextInner& inner() const { return *inner_; }
  EventBus& event_bus() const { return inner_->event_bus; }
  Handle next_handle() const { return inner_->next_handle_id.next(); }

  std::pair<MailboxSender, MailboxReceiver> new_mailbox() const {
    return async::channel<Command>(inner_->mailbox_capacity);
  }

  void publish_actor_started(Handle handle_id, ActorType actor_type,
                             std::optional<Handle> parent_id) const;
  void publish_actor_stopping(Handle handle_id, ActorType actor_type,
                              std::optional<Handle> parent_id,
                              std::optional<std::string> endpoint_uri,
                              std::optional<ZmqError> error) const;

 private:
  explicit Context(std::size_t mailbox_capacity);

  std::shared_ptr<ContextInner> inner_;
};

/// A context with the default mailbox capacity.
inline Result<Context> context() { return Context::with_capacity(std::nullopt); }

}  // namespace tarnel
