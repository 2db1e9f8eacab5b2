#include "context.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::context";

template <class Map>
std::optional<typename Map::mapped_type> lookup(const RwGuarded<Map>& registry,
                                                const typename Map::key_type& key) {
  const auto entries = registry.read();
  const auto found = entries->find(key);
  if (found == entries->end()) return std::nullopt;
  return found->second;
}

}  // namespace

void ContextInner::register_socket(Handle handle, MailboxSender mailbox) {
  socket_mailboxes_.write()->insert_or_assign(handle, std::move(mailbox));
  TARNEL_DEBUG("Socket command mailbox registered").with("socket_handle", handle);
}

void ContextInner::unregister_socket(Handle handle) {
  if (socket_mailboxes_.write()->erase(handle) != 0) {
    TARNEL_DEBUG("Socket command mailbox unregistered").with("socket_handle", handle);
  } else {
    TARNEL_WARN("Attempted to unregister non-existent socket handle").with("socket_handle", handle);
  }
}

std::optional<MailboxSender> ContextInner::lookup_socket(Handle handle) const {
  return lookup(socket_mailboxes_, handle);
}

Result<> ContextInner::register_inproc(const std::string& name, Handle binder) {
  if (!inproc_bindings_.write()->emplace(name, binder).second) {
    return fail(ZmqError::AddrInUse, "inproc://" + name);
  }
  TARNEL_DEBUG("Registering inproc binding")
      .with("inproc_name", name)
      .with("binder_core_id", binder);
  return {};
}

void ContextInner::unregister_inproc(const std::string& name, Handle binder) {
  auto bindings = inproc_bindings_.write();
  const auto found = bindings->find(name);
  if (found == bindings->end() || found->second != binder) return;
  bindings->erase(found);
  TARNEL_DEBUG("Unregistered inproc binding").with("inproc_name", name);
}

std::optional<Handle> ContextInner::lookup_inproc(const std::string& name) const {
  return lookup(inproc_bindings_, name);
}

Handle HandleCounter::next() {
  // Every call past the limit ends the process, so the counter never goes on to wrap.
  const Handle handle = next_.fetch_add(1);
  if (handle == 0 || handle >= EventBus::handle_limit) {
    std::fputs("tarnel: a context has run out of handles\n", stderr);
    std::abort();
  }
  return handle;
}

Context::Context(std::size_t mailbox_capacity) {
  TARNEL_DEBUG("Creating new tarnel Context").with("target_capacity", mailbox_capacity);
  inner_ = std::make_shared<ContextInner>(mailbox_capacity);
}

Result<Context> Context::with_capacity(std::optional<std::size_t> mailbox_capacity) {
  return Context(std::max<std::size_t>(mailbox_capacity.value_or(default_mailbox_capacity), 1));
}

void Context::publish_actor_started(Handle handle_id, ActorType actor_type,
                                    std::optional<Handle> parent_id) const {
  if (!event_bus().publish(ActorStarted{handle_id, actor_type, parent_id})) {
    TARNEL_WARN("Failed to publish ActorStarted event: channel closed")
        .with("actor_handle", handle_id)
        .with("actor_type", actor_type);
  }
  wait_group().add(1);
}

void Context::publish_actor_stopping(Handle handle_id, ActorType actor_type,
                                     std::optional<Handle> parent_id,
                                     std::optional<std::string> endpoint_uri,
                                     std::optional<ZmqError> error) const {
  const bool is_unwinding = std::uncaught_exceptions() > 0;
  const bool published = event_bus().publish(
      ActorStopping{handle_id, actor_type, parent_id, std::move(endpoint_uri), std::move(error)});
  if (!published && !is_unwinding) {
    TARNEL_WARN(
        "WARN: Failed to publish ActorStopping event for handle {}: channel closed (receivers={})",
        handle_id, event_bus().receiver_count());
  }
  if (const std::size_t running = wait_group().count(); running > 0) {
    TARNEL_TRACE("Decrementing WaitGroup for stopping actor.")
        .with("actor_handle", handle_id)
        .with("actor_type", actor_type)
        .with("wg_prev", running);
    wait_group().done();
  } else if (!is_unwinding) {
    TARNEL_WARN("WARN: Attempted WaitGroup done() for handle {} ({}) but count was already zero!",
                handle_id, actor_type);
  }
}

}  // namespace tarnel
