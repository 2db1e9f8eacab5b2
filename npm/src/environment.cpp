#include "environment.hpp"

#include "async/select.hpp"

namespace tarnel::js {
namespace {

/// An environment's end does not wait longer for a socket that is busy resolving a name.
constexpr Duration closing_limit = 5s;

struct Process {
  std::weak_ptr<async::Runtime> runtime;
  std::weak_ptr<Guarded<std::optional<Context>>> GLOBAL_CONTEXT;
};

Guarded<Process>& process() {
  // Never destroyed: other threads may still run while the process exits.
  static auto* const state = new Guarded<Process>;
  return *state;
}

Task<> close_socket(Socket socket) {
  std::ignore = co_await async::timeout(closing_limit, socket.close());
}

Task<> close_all(std::unordered_map<const ISocket*, Socket> sockets) {
  std::vector<Task<>> closes;
  closes.reserve(sockets.size());
  for (const auto& [key, socket] : sockets) closes.push_back(close_socket(socket));
  co_await async::join_all(std::move(closes));
}

Outcome<napi_value> resolution_of(napi_env env, const BufferFactory& buffers, const Call& call) {
  if (call.failure) return std::unexpected(Error{napi_generic_failure, *call.failure});
  if (call.method == Method::Recv) return buffers.from_frames(env, call.frames);
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

}  // namespace

Outcome<Environment*> Environment::create(napi_env env) {
  const auto buffers = BufferFactory::create(env);
  TARNEL_TRY(buffers);
  const auto environment = std::make_shared<Environment>();
  environment->buffers_ = *buffers;
  environment->join_process();
  TARNEL_TRY(environment->install_doorbell(env));

  // Hooks run last-added first, so this one runs before Node.js frees the doorbell.
  const auto hook = [](void* self) { static_cast<Environment*>(self)->end(); };
  TARNEL_TRY(check(napi_add_env_cleanup_hook(env, hook, environment.get()),
                   "Failed to add env cleanup hook"));
  return environment.get();
}

void Environment::join_process() {
  auto state = process().lock();
  runtime_ = state->runtime.lock();
  context_ = state->GLOBAL_CONTEXT.lock();
  if (runtime_) return;
  state->runtime = runtime_ = std::make_shared<async::Runtime>();
  state->GLOBAL_CONTEXT = context_ = std::make_shared<Guarded<std::optional<Context>>>();
}

Outcome<> Environment::install_doorbell(napi_env env) {
  using Owner = std::shared_ptr<Environment>;
  constexpr std::string_view failure = "Failed to create the completion function";
  const auto on_ring = [](napi_env ringing, napi_value /*callback*/, void* self, void* /*data*/) {
    if (ringing) static_cast<Environment*>(self)->settle_completed(ringing);
  };
  const auto on_freed = [](napi_env /*env*/, void* owner, void* /*hint*/) {
    const std::unique_ptr<Owner> released(static_cast<Owner*>(owner));
  };
  napi_value name = nullptr;
  TARNEL_TRY(check(napi_create_string_utf8(env, "tarnel", NAPI_AUTO_LENGTH, &name), failure));
  auto owner = std::make_unique<Owner>(shared_from_this());
  TARNEL_TRY(check(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, owner.get(),
                                                   on_freed, this, on_ring, &doorbell_),
                   failure));
  std::ignore = owner.release();
  shared_.lock()->doorbell = doorbell_;
  return check(napi_unref_threadsafe_function(env, doorbell_), failure);
}

Outcome<napi_value> Environment::begin(napi_env env, napi_value self, Pin& pin, Call& call) {
  napi_value promise = nullptr;
  TARNEL_TRY(
      check(napi_create_promise(env, &call.promise, &promise), "Failed to create a promise"));
  if (pin.pending_calls == 0) {
    TARNEL_TRY(
        check(napi_create_reference(env, self, 1, &pin.reference), "failed to create napi ref"));
  }
  ++pin.pending_calls;
  call.pin = &pin;
  if (pending_calls_++ == 0) napi_ref_threadsafe_function(env, doorbell_);
  return promise;
}

void Environment::complete(Call call) {
  // The doorbell is rung under the lock, which is how `end` can be sure that nobody still does.
  auto shared = shared_.lock();
  if (!shared->doorbell) return;
  shared->completed.push_back(std::move(call));
  if (shared->completed.size() > 1) return;
  napi_call_threadsafe_function(shared->doorbell, nullptr, napi_tsfn_nonblocking);
}

void Environment::settle_completed(napi_env env) {
  const std::vector<Call> calls = std::exchange(shared_.lock()->completed, {});
  for (const Call& call : calls) settle(env, call);
}

void Environment::settle(napi_env env, const Call& call) {
  if (const auto value = resolution_of(env, buffers_, call)) {
    napi_resolve_deferred(env, call.promise, *value);
  } else {
    napi_value superseded = nullptr;
    napi_get_and_clear_last_exception(env, &superseded);
    // This fails only in an environment that is being terminated, where nobody is left to tell.
    if (const auto error = make_error(env, "GenericFailure", value.error().message)) {
      napi_reject_deferred(env, call.promise, *error);
    }
  }
  if (--call.pin->pending_calls == 0 &&
      napi_delete_reference(env, call.pin->reference) != napi_ok) {
    napi_fatal_error("tarnel", NAPI_AUTO_LENGTH, "failed to delete napi ref", NAPI_AUTO_LENGTH);
  }
  if (--pending_calls_ == 0) napi_unref_threadsafe_function(env, doorbell_);
}

Result<Context> Environment::context() {
  auto slot = context_->lock();
  if (!*slot) {
    auto created = tarnel::context();
    TARNEL_TRY(created);
    *slot = std::move(*created);
  }
  return **slot;
}

bool Environment::adopt(const Socket& socket) {
  auto shared = shared_.lock();
  if (shared->doorbell) shared->sockets.emplace(socket.isocket.get(), socket);
  return shared->doorbell != nullptr;
}

void Environment::release(const Socket& socket) {
  shared_.lock()->sockets.erase(socket.isocket.get());
}

void Environment::end() {
  Shared left = std::exchange(*shared_.lock(), {});
  if (!left.sockets.empty()) runtime_->block_on(close_all(std::move(left.sockets)));
  // Let go of here, because a task that held the last reference would destroy its own runtime.
  runtime_.reset();
}

}  // namespace tarnel::js
