#pragma once

#include <atomic>
#include <deque>
#include <optional>

#include "async/guarded.hpp"
#include "runtime/command.hpp"

// Between single frames and whole messages. Any thread may use these.

namespace tarnel {

/// The rest of the message that the application is receiving frame by frame. Finding it empty, as
/// a whole receive nearly always does, takes no lock.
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
  // Whether `frames_` has any, set with it locked. Relaxed, since the frames are read under the
  // lock: a caller ordered after a change sees it, and one that is not could have locked first.
  std::atomic<bool> holds_frames_ = false;
};

/// How many frames with MORE a socket holds of a message that the application sends frame by
/// frame, so that an unfinished message cannot grow without bound.
inline constexpr std::size_t max_held_frames = 10240;

/// Refuses `frame` with `ResourceLimitReached` if it carries MORE and the message holds `held`
/// frames with MORE already. The caller then drops the message whole, and the next frame begins
/// another.
Result<> may_hold(std::size_t held, const Msg& frame);

/// Holds back a message that the application sends frame by frame, so that it leaves whole.
class SendFramesBuffer {
 public:
  /// The message, once `frame` completes it. A frame beyond the limit drops the message.
  Result<std::optional<Frames>> add(Msg frame);

 private:
  Guarded<Frames> frames_;
};

}  // namespace tarnel
