#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "message.hpp"

// Conversions between JavaScript values and ours. All of it runs on the JavaScript thread.

namespace tarnel::js {

/// A failed step, to be thrown as an Error whose `code` names the status.
struct Error {
  napi_status status;
  std::string message;
};

template <class T = void>
using Outcome = std::expected<T, Error>;

Outcome<> check(napi_status status, std::string_view message);

/// An exception that is already pending, such as a getter's, is left to be the one thrown.
void throw_error(napi_env env, const Error& error);

Outcome<napi_value> make_error(napi_env env, std::string_view code, std::string_view message);

bool is_type(napi_env env, napi_value value, napi_valuetype type);

Outcome<std::string> to_string(napi_env env, napi_value value);
Outcome<std::uint32_t> to_uint32(napi_env env, napi_value value);

/// Copies an array of Buffers into one message.
Outcome<Frames> to_frames(napi_env env, napi_value array);

/// Makes the Buffers of received messages.
///
/// Small ones come from `Buffer.allocUnsafe`, like most of Node.js's own: a backing store for each
/// would cost more than everything else that receiving a message takes.
class BufferFactory {
 public:
  static Outcome<BufferFactory> create(napi_env env);

  /// A new array with a new Buffer for each frame.
  Outcome<napi_value> from_frames(napi_env env, const Frames& frames) const;

 private:
  Outcome<napi_value> copy_of(napi_env env, std::string_view bytes) const;

  napi_ref alloc_unsafe_ = nullptr;  // Node.js releases it with the environment.
};

}  // namespace tarnel::js
