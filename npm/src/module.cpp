// The classes `Dealer` and `Router` as JavaScript sees them, and the module's entry.

#include <array>

#include "socket_actor.hpp"

namespace tarnel::js {
namespace {

/// The native record behind one JavaScript object, which owns it.
struct SocketObject {
  std::shared_ptr<Environment> environment;
  ObjectOptions options;
  std::optional<async::Sender<Call>> actor{};  // Started by the first call.
  Pin pin{};
};

/// What a function that JavaScript has called is given.
struct Invocation {
  napi_value self = nullptr;
  napi_value argument = nullptr;
  Environment* environment = nullptr;
};

Outcome<Invocation> invocation_of(napi_env env, napi_callback_info info) {
  Invocation invocation;
  std::size_t count = 1;
  void* data = nullptr;
  const napi_status status =
      napi_get_cb_info(env, info, &count, &invocation.argument, &invocation.self, &data);
  TARNEL_TRY(check(invocation.self ? status : napi_invalid_arg, "referenced ptr is null"));
  invocation.environment = static_cast<Environment*>(data);
  return invocation;
}

/// It holds an address, so not even another copy of this add-on has the same tag.
napi_type_tag tag_of(const SocketClass& socket_class) {
  return {0x7461726E656C0001, reinterpret_cast<std::uintptr_t>(&socket_class)};
}

Outcome<ObjectOptions> read_options(napi_env env, napi_value object,
                                    const SocketClass& socket_class) {
  ObjectOptions options;
  if (is_type(env, object, napi_undefined) || is_type(env, object, napi_null)) return options;

  const auto read = [&](const char* name, auto convert, auto& field) -> Outcome<> {
    napi_value value = nullptr;
    TARNEL_TRY(
        check(napi_get_named_property(env, object, name, &value), "Failed to read an option"));
    if (is_type(env, value, napi_undefined)) return {};
    const auto converted = convert(env, value);
    if (!converted) {
      const auto& [status, message] = converted.error();
      return check(status, fmt::format("{} on {}Options.{}", message, socket_class.name, name));
    }
    field = *converted;
    return {};
  };
  if (socket_class.has_routing_id) TARNEL_TRY(read("routingId", to_string, options.routing_id));
  TARNEL_TRY(read("heartbeatInterval", to_uint32, options.heartbeat_interval));
  TARNEL_TRY(read("heartbeatTimeout", to_uint32, options.heartbeat_timeout));
  return options;
}

Outcome<napi_value> construct(napi_env env, napi_callback_info info,
                              const SocketClass& socket_class) {
  const auto invocation = invocation_of(env, info);
  TARNEL_TRY(invocation);
  napi_value new_target = nullptr;
  napi_get_new_target(env, info, &new_target);
  TARNEL_TRY(check(
      new_target ? napi_ok : napi_invalid_arg,
      fmt::format("Class constructor {} cannot be invoked without 'new'", socket_class.name)));
  auto options = read_options(env, invocation->argument, socket_class);
  TARNEL_TRY(options);

  constexpr std::string_view failure = "Failed to initialize class `constructor`";
  const auto finalize = [](napi_env /*env*/, void* record, void* /*hint*/) {
    const std::unique_ptr<SocketObject> released(static_cast<SocketObject*>(record));
  };
  auto record = std::make_unique<SocketObject>(
      SocketObject{invocation->environment->shared_from_this(), std::move(*options)});
  TARNEL_TRY(
      check(napi_wrap(env, invocation->self, record.get(), finalize, nullptr, nullptr), failure));
  std::ignore = record.release();
  const napi_type_tag tag = tag_of(socket_class);
  TARNEL_TRY(check(napi_type_tag_object(env, invocation->self, &tag), failure));
  return invocation->self;
}

Outcome<SocketObject*> unwrap(napi_env env, napi_value self, const SocketClass& socket_class) {
  const napi_type_tag tag = tag_of(socket_class);
  bool is_ours = false;
  void* record = nullptr;
  if (napi_check_object_type_tag(env, self, &tag, &is_ours) == napi_ok && is_ours &&
      napi_unwrap(env, self, &record) == napi_ok) {
    return static_cast<SocketObject*>(record);
  }
  return std::unexpected(
      Error{napi_invalid_arg,
            fmt::format("Failed to unwrap exclusive reference of `{}` type from napi value",
                        socket_class.name)});
}

Outcome<Call> read_call(napi_env env, Method method, napi_value argument) {
  if (method == Method::Recv || method == Method::Close) return Call{method};
  if (method == Method::Send) {
    auto frames = to_frames(env, argument);
    TARNEL_TRY(frames);
    return Call{.method = method, .frames = std::move(*frames)};
  }
  auto endpoint = to_string(env, argument);
  TARNEL_TRY(endpoint);
  return Call{method, std::move(*endpoint)};
}

Outcome<napi_value> call_method(napi_env env, napi_callback_info info,
                                const SocketClass& socket_class, Method method) {
  const auto invocation = invocation_of(env, info);
  TARNEL_TRY(invocation);
  const auto unwrapped = unwrap(env, invocation->self, socket_class);
  TARNEL_TRY(unwrapped);
  auto call = read_call(env, method, invocation->argument);
  TARNEL_TRY(call);

  SocketObject& object = **unwrapped;
  if (!object.actor)
    object.actor = SocketActor::spawn(object.environment, socket_class, object.options);
  auto promise = object.environment->begin(env, invocation->self, object.pin, *call);
  if (promise) object.actor->try_send(std::move(*call));
  return promise;
}

/// The boundary to JavaScript: whatever goes wrong in `body` is thrown there.
template <class Body>
napi_value returning_to_js(napi_env env, Body body) noexcept {
  try {
    const Outcome<napi_value> value = body();
    if (value) return *value;
    throw_error(env, value.error());
  } catch (const std::exception& fault) {
    napi_throw_error(env, "GenericFailure", fault.what());
  }
  return nullptr;
}

template <const SocketClass& socket_class>
napi_value constructor_callback(napi_env env, napi_callback_info info) {
  return returning_to_js(env, [&] { return construct(env, info, socket_class); });
}

template <const SocketClass& socket_class, Method method>
napi_value method_callback(napi_env env, napi_callback_info info) {
  return returning_to_js(env, [&] { return call_method(env, info, socket_class, method); });
}

template <const SocketClass& socket_class>
Outcome<> define_class(napi_env env, napi_value exports, Environment* environment) {
  constexpr std::string_view failure = "Failed to define a class";
  constexpr std::array<std::pair<const char*, napi_callback>, 7> methods{{
      {"bind", method_callback<socket_class, Method::Bind>},
      {"close", method_callback<socket_class, Method::Close>},
      {"connect", method_callback<socket_class, Method::Connect>},
      {"disconnect", method_callback<socket_class, Method::Disconnect>},
      {"recv", method_callback<socket_class, Method::Recv>},
      {"send", method_callback<socket_class, Method::Send>},
      {"unbind", method_callback<socket_class, Method::Unbind>},
  }};
  napi_value constructor = nullptr;
  TARNEL_TRY(check(
      napi_define_class(env, socket_class.name, NAPI_AUTO_LENGTH,
                        constructor_callback<socket_class>, environment, 0, nullptr, &constructor),
      failure));

  // Methods given to napi_define_class would refuse a foreign `this` with the engine's own error.
  napi_value prototype = nullptr;
  TARNEL_TRY(check(napi_get_named_property(env, constructor, "prototype", &prototype), failure));
  for (const auto& [name, callback] : methods) {
    napi_value function = nullptr;
    TARNEL_TRY(
        check(napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, environment, &function),
              failure));
    TARNEL_TRY(check(napi_set_named_property(env, prototype, name, function), failure));
  }
  return check(napi_set_named_property(env, exports, socket_class.name, constructor), failure);
}

Outcome<napi_value> register_module(napi_env env, napi_value exports) {
  const auto environment = Environment::create(env);
  TARNEL_TRY(environment);
  TARNEL_TRY(define_class<dealer_class>(env, exports, *environment));
  TARNEL_TRY(define_class<router_class>(env, exports, *environment));
  return exports;
}

}  // namespace
}  // namespace tarnel::js

extern "C" [[gnu::visibility("default")]] napi_value napi_register_module_v1(napi_env env,
                                                                             napi_value exports) {
  return tarnel::js::returning_to_js(env,
                                     [&] { return tarnel::js::register_module(env, exports); });
}
