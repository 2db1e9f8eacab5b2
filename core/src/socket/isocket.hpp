#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "runtime/command.hpp"

namespace tarnel {

class SocketCore;

/// A socket's pattern object: what makes it a DEALER, a PUB and so on.
///
/// Any number of tasks may call it at once, and it must outlive the tasks it returns. Cancelling a
/// receive loses no message. Cancelling a send drops its message whole, though a PUB may have
/// served some peers by then.
class ISocket {
 public:
  virtual ~ISocket() = default;

  virtual const std::shared_ptr<SocketCore>& core() const = 0;
  virtual MailboxSender mailbox() const = 0;

  virtual Task<Result<>> bind(std::string endpoint) = 0;
  virtual Task<Result<>> connect(std::string endpoint) = 0;
  virtual Task<Result<>> disconnect(std::string endpoint) = 0;
  virtual Task<Result<>> unbind(std::string endpoint) = 0;

  /// One frame at a time, for one task at a time. Frames with MORE are held back until the last
  /// one comes, and an error drops the whole message.
  virtual Task<Result<>> send(Msg msg) = 0;
  virtual Task<Result<Msg>> recv() = 0;

  virtual Task<Result<>> send_multipart(Frames frames) = 0;
  virtual Task<Result<Frames>> recv_multipart() = 0;

  virtual Task<Result<>> set_option(std::int32_t option, std::string value) = 0;
  virtual Task<Result<std::string>> get_option(std::int32_t option) = 0;
  virtual Task<Result<>> close() = 0;

  // The rest is called by the socket's core and its connections, not by applications.

  /// `UnsupportedOption` hands the request on to the core's own options.
  virtual Task<Result<>> set_pattern_option(std::int32_t option, std::string value) = 0;
  virtual Task<Result<std::string>> get_pattern_option(std::int32_t option) = 0;

  /// Called once, with `Stop`, when the core's loop has ended. True if the command was acted on.
  virtual Task<Result<bool>> process_command(Command command) = 0;

  /// One connection's inbound traffic, whole messages in order, each call awaited before the next.
  /// An error ends a session; an in-process reader goes on with the next messages.
  virtual Task<Result<>> handle_pipe_event(PipeId pipe_read_id, Command event) = 0;

  /// The connection is recorded, has finished its handshake and can be sent to.
  virtual Task<> pipe_attached(PipeId pipe_read_id, PipeId pipe_write_id,
                               std::optional<Blob> peer_identity) = 0;

  /// Follows `pipe_attached` for a session, before any of its frames.
  virtual Task<> update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) = 0;

  virtual Task<> pipe_detached(PipeId pipe_read_id) = 0;
};

}  // namespace tarnel
