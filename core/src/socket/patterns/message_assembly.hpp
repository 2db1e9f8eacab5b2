#pragma once

#include <deque>
#include <optional>

#include "async/guarded.hpp"
#include "async/sharded_map.hpp"
#include "runtime/command.hpp"

// Between single frames and whole messages. Any thread may use these.

namespace tarnel {

/// Collects each pipe's inbound frames into messages.
class MessageAssembler {
 public:
  explicit MessageAssembler(Handle handle) : handle_(handle) {}

  /// The pipe's message, once `frame` completes it.
  std::optional<Frames> accumulate_pipe_frame(PipeId pipe_id, Msg frame);

  /// Drops the pipe's unfinished message.
  void clear_pipe_state(PipeId pipe_id);
  void clear() { partial_pipe_messages_.clear(); }

 private:
  Handle handle_;
  async::ShardedMap<PipeId, Frames> partial_pipe_messages_;
};

/// The rest of the message that the application is receiving frame by frame.
class RecvFramesBuffer {
 public:
  explicit RecvFramesBuffer(Handle handle) : handle_(handle) {}

  /// Yields the message's first frame, or an empty one if it has none, and keeps the others.
  Msg start(Frames message);
  std::optional<Msg> next();

  /// Drops what is left, with a warning, because a whole message is asked for. False if nothing is.
  bool abandon();
  void reset();

 private:
  bool clear();

  Handle handle_;
  Guarded<std::deque<Msg>> frames_;
};

/// Holds back a message that the application sends frame by frame, so that it leaves whole.
class SendFramesBuffer {
 public:
  /// The message, once `frame` completes it.
  std::optional<Frames> add(Msg frame);

 private:
  Guarded<Frames> frames_;
};

}  // namespace tarnel
