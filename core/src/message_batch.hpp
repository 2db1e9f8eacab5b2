#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "message.hpp"

namespace tarnel {

/// Whole messages laid out one frame after another, oldest first, and a channel's store of them.
///
/// A message that crosses to another thread as a list of its own is a block of memory that the
/// other thread must fetch, and that its owner frees later, when it is no longer in any cache.
/// Here a run of messages shares two blocks, which are read in order and reused. Pushing a message
/// moves its frames and leaves its emptied list with the caller, to be freed at once.
class FrameBatch {
 public:
  using Batch = FrameBatch;

  FrameBatch() = default;
  FrameBatch(FrameBatch&& other) noexcept { swap(other); }
  FrameBatch& operator=(FrameBatch other) noexcept {
    swap(other);
    return *this;
  }

  bool empty() const { return size() == 0; }
  /// In messages.
  std::size_t size() const { return ends_.size() - first_; }
  /// In frames.
  std::size_t capacity() const { return frames_.capacity(); }

  /// The frames of the message at `index`, counted from the oldest.
  std::span<Msg> message(std::size_t index) {
    const std::size_t at = first_ + index;
    const std::size_t begin = at == 0 ? 0 : ends_[at - 1];
    return std::span(frames_).subspan(begin, ends_[at] - begin);
  }

  void push(Frames& message);
  void push(std::span<Msg> frames);

  /// Moves up to `limit` of the oldest messages to the back of `into`. Into an empty batch, all of
  /// them move without a copy.
  std::size_t take_some(std::size_t limit, FrameBatch& into);

  /// Moves every message of `handed` to the back of `kept`, and leaves `handed` empty.
  static void gather(FrameBatch& kept, FrameBatch& handed);

  /// Drops every message and keeps the memory.
  void clear();
  void swap(FrameBatch& other) noexcept;

 private:
  /// Frees the room of the messages taken from the front, once they are most of what is held.
  void compact();

  std::vector<Msg> frames_;
  std::vector<std::size_t> ends_;  // Where each message's frames end in `frames_`.
  std::size_t first_ = 0;          // The oldest message not taken.
};

}  // namespace tarnel
