#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "socket/isocket.hpp"
#include "socket/options.hpp"

namespace tarnel {

/// The application's handle on a socket. Copies refer to the same socket, and any number of tasks
/// may use it at once. Keep a copy alive while one of its operations is in progress.
///
/// Dropping every copy does not stop the socket; only `close` does.
struct Socket {
  /// Reaches the single-frame operations and `get_option`.
  std::shared_ptr<ISocket> isocket;
  /// Takes `UserMonitor`.
  MailboxSender mailbox;

  Task<Result<>> bind(std::string endpoint) const { return isocket->bind(std::move(endpoint)); }

  /// Over TCP and IPC this succeeds at once; connecting goes on in the background.
  Task<Result<>> connect(std::string endpoint) const {
    return isocket->connect(std::move(endpoint));
  }

  /// Closes the connection to `endpoint` and stops any attempt to make one.
  Task<Result<>> disconnect(std::string endpoint) const {
    return isocket->disconnect(std::move(endpoint));
  }

  /// Takes the URI actually bound. The address is free afterwards; its connections stay.
  Task<Result<>> unbind(std::string endpoint) const { return isocket->unbind(std::move(endpoint)); }

  /// Success means that the socket has taken the message, not that a peer has it.
  Task<Result<>> send_multipart(Frames frames) const {
    return isocket->send_multipart(std::move(frames));
  }

  Task<Result<Frames>> recv_multipart() const { return isocket->recv_multipart(); }

  template <ToBytes T>
  Task<Result<>> set_option(std::int32_t option, T value) const {
    return set_option_raw(option, to_bytes(value));
  }

  Task<Result<>> set_option_raw(std::int32_t option, std::string value) const {
    return isocket->set_option(option, std::move(value));
  }

  /// Frees the socket's addresses and ends every send and receive that waits on it. It does not
  /// wait for lingering messages to be written.
  Task<Result<>> close() const { return isocket->close(); }
};

}  // namespace tarnel
