#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>

#include "message.hpp"

namespace tarnel::js {

enum class Method : std::uint8_t { Bind, Close, Connect, Disconnect, Recv, Send, Unbind };

/// Keeps a JavaScript object from being collected while any of its calls is pending.
struct Pin {
  std::size_t pending_calls = 0;
  napi_ref reference = nullptr;
};

/// One method call, on its way to the socket's worker and back.
struct Call {
  Method method;
  std::string endpoint{};
  Frames frames{};                       ///< To send, or received.
  Blob receiver{};                       ///< The identity that a Router sends to; otherwise empty.
  std::optional<std::string> failure{};  ///< The message to reject with.

  // Only the JavaScript thread touches what these two refer to.
  napi_deferred promise = nullptr;
  Pin* pin = nullptr;
};

}  // namespace tarnel::js
