#pragma once

#include <string>

#include "async/latch.hpp"
#include "async/spawn.hpp"
#include "async/task.hpp"
#include "runtime/command.hpp"

namespace tarnel {

/// A message that a connection did not take, and why.
struct Unsent {
  ZmqError error;
  Frames frames;
};

/// The task that feeds one incoming in-process pipe to its pattern object, seen from its socket
/// core.
struct PipeReaderHandle {
  async::JoinHandle task;
  /// Cancelled, it ends the reader once what it has taken from its pipe is handed on, each message
  /// either queued or, when no room comes for it within a second, dropped with a warning. What is
  /// still in the pipe is dropped with the pipe.
  async::CancellationToken stop;
};

/// One connection as a socket sees it. Any number of tasks may call it at once.
///
/// A send puts a whole message into the connection's pipe or drops it; cancelling one drops it.
/// `ConnectionClosed` means that the peer is gone for good, and `ResourceLimitReached` or `Timeout`
/// that it is busy for now.
class ISocketConnection {
 public:
  virtual ~ISocketConnection() = default;

  /// The debug form.
  virtual std::string fmt() const = 0;

  virtual Task<Result<>> send_message(Msg msg) { return send_multipart(frames_of(std::move(msg))); }
  virtual Task<Result<>> send_multipart(Frames frames) = 0;

  /// `send_multipart`, but a message that it does not put into the pipe comes back, unchanged, so
  /// that the caller can offer it elsewhere. Cancelling it still drops the message.
  virtual Task<std::expected<void, Unsent>> send_or_return(Frames frames) = 0;

  /// Puts the message into the pipe if it has room now, as `send_or_return` then would, and says
  /// whether it did. Otherwise `frames` is left as it was.
  virtual bool try_send_now(Frames& /*frames*/) { return false; }

  /// Asks the connection to close and returns once the request is on its way.
  virtual Task<Result<>> close_connection() = 0;

  /// True once the connection is known to have ended of itself, which a close may fail for.
  virtual bool has_ended() const { return false; }

  virtual Handle get_connection_id() const = 0;

  /// The object, for `dynamic_cast`.
  const ISocketConnection& as_any() const { return *this; }
};

/// Stands in the record of a listener, which has no connection of its own.
class DummyConnection final : public ISocketConnection {
 public:
  std::string fmt() const override { return "DummyConnection"; }

  Task<Result<>> send_message(Msg /*msg*/) override {
    co_return fail(ZmqError::UnsupportedFeature, "DummyConnection cannot send");
  }

  Task<Result<>> send_multipart(Frames /*frames*/) override {
    co_return fail(ZmqError::UnsupportedFeature, "DummyConnection cannot send multipart");
  }

  Task<std::expected<void, Unsent>> send_or_return(Frames frames) override {
    ZmqError refusal(ZmqError::UnsupportedFeature, "DummyConnection cannot send multipart");
    co_return std::unexpected(Unsent{std::move(refusal), std::move(frames)});
  }

  Task<Result<>> close_connection() override { co_return {}; }
  Handle get_connection_id() const override { return 0; }
};

}  // namespace tarnel
