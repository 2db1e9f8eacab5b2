#pragma once

#include "socket/connection_iface.hpp"

// How the patterns hand messages to their connections.

namespace tarnel {

/// Sends a message that the application gave frame by frame.
inline Task<Result<>> send_collected(ISocketConnection& connection, Frames frames) {
  if (frames.size() == 1) return connection.send_message(std::move(frames.front()));
  return connection.send_multipart(std::move(frames));
}

/// Whether a failed send leaves the connection worth trying again.
inline bool is_busy(const ZmqError& error) {
  return error.is(ZmqError::Timeout, ZmqError::ResourceLimitReached);
}

}  // namespace tarnel
