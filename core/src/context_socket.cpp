// The one place where the context reaches up to the socket core.

#include "context.hpp"
#include "log/log.hpp"
#include "socket/core/socket_core.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::context";

}  // namespace

Result<Socket> Context::socket(SocketType socket_type, const async::Executor& home) const {
  const Handle handle = next_handle();
  TARNEL_DEBUG("Creating socket").with("socket_type", socket_type).with("handle", handle);
  Socket socket = SocketCore::create_and_spawn(handle, *this, socket_type, SocketOptions(), home);
  inner_->register_socket(handle, socket.mailbox);
  return socket;
}

}  // namespace tarnel
