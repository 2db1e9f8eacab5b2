// The one place where the socket core reaches up to the patterns.

#include "socket/core/socket_core.hpp"
#include "socket/dealer_socket.hpp"
#include "socket/pub_socket.hpp"
#include "socket/pull_socket.hpp"
#include "socket/push_socket.hpp"
#include "socket/rep_socket.hpp"
#include "socket/req_socket.hpp"
#include "socket/router_socket.hpp"
#include "socket/sub_socket.hpp"

namespace tarnel {

// Builds the pattern object that matches the core's socket type. The read lock lasts only for the
// statement that copies the type, so it is no longer held while a pattern's constructor works with
// the core.
std::shared_ptr<ISocket> create_pattern(const std::shared_ptr<SocketCore>& core) {
  const SocketType socket_type = core->core_state.read()->socket_type;
  switch (socket_type) {
    case SocketType::Pub:
      return std::make_shared<PubSocket>(core);
    case SocketType::Sub:
      return std::make_shared<SubSocket>(core);
    case SocketType::Req:
      return std::make_shared<ReqSocket>(core);
    case SocketType::Rep:
      return std::make_shared<RepSocket>(core);
    case SocketType::Dealer:
      return std::make_shared<DealerSocket>(core);
    case SocketType::Router:
      return std::make_shared<RouterSocket>(core);
    case SocketType::Push:
      return std::make_shared<PushSocket>(core);
    case SocketType::Pull:
      // Pull leaves the switch for the final return, which gives every path a result. A new socket
      // type needs a return of its own, or it would become a PullSocket.
      break;
  }
  return std::make_shared<PullSocket>(core);
}

}  // namespace tarnel
