#pragma once

#include "transport/connecter.hpp"
#include "transport/listener.hpp"

namespace tarnel {

struct IpcListener {
  /// Replaces a socket file or an empty regular file at the path, and nothing else. When the
  /// listener ends it removes the file, if that is still the one it created.
  static Result<ListenerHandle> create_and_spawn(Handle handle, const Endpoint& endpoint,
                                                 const ParentSocket& parent);
};

struct IpcConnecter {
  static async::JoinHandle create_and_spawn(ConnectRequest request);
};

}  // namespace tarnel
