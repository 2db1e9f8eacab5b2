#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "async/bytes.hpp"
#include "message.hpp"

namespace tarnel {

/// Frames up to this size that have no metadata are copied when they cross between threads, since
/// a copy costs less than bytes whose reference count both threads change in turn.
inline constexpr std::size_t largest_copied_frame = 1024;

inline bool is_copied_across_threads(const Msg& frame) {
  return frame.size() <= largest_copied_frame && !frame.metadata().has_properties();
}

/// Gives the frames of `messages` that are copied across threads one block of the calling
/// thread's for their bytes, in place of the bytes they share with others.
void take_own_bytes(std::span<Frames> messages);

/// Whole messages laid out one after another, oldest first: a channel's store for messages that
/// cross to another thread.
///
/// A frame that is copied across threads leaves its bytes here and its `Msg` with the sender, to be
/// freed at once while it is still in the sender's cache. The receiver reads a run of messages from
/// a few blocks in order, rather than a block of the sender's for each message and each frame, and
/// touches no count that the sender changes. Other frames move whole. Cleared, a batch keeps its
/// memory for the next run.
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
  /// At least the bytes that the copied frames of the messages hold.
  std::size_t copied_bytes() const { return bytes_.size(); }

  /// Moves the message in and leaves `message` empty.
  void push(Frames& message);

  /// The message at `index`, counted from the oldest, with the bytes of its copied frames in
  /// `copies`. The message's frames that moved in move out.
  Frames unpack(std::size_t index, ByteBuffer& copies);

  /// Moves up to `limit` of the oldest messages to the back of `into`. Into an empty batch, all of
  /// them move without a copy, and `into`'s memory is kept here.
  std::size_t take_some(std::size_t limit, FrameBatch& into);

  /// Moves every message of `from` to the back by copying what it holds, so that each batch keeps
  /// its own memory, and leaves `from` empty.
  void append(FrameBatch& from);

  /// Drops every message and keeps the memory.
  void clear();
  void swap(FrameBatch& other) noexcept;

 private:
  struct Frame {
    std::size_t at;  // In `bytes_` if copied, else in `moved_`.
    std::uint32_t size;
    MsgFlags flags;
    bool has_data;
    bool is_copied;
  };

  void push_frame(Msg& frame);
  /// Copies or moves the message at `index` of `from` to the back.
  void push_from(FrameBatch& from, std::size_t index);
  /// Frees the room of the messages taken from the front, once they are most of what is held.
  void compact();

  std::size_t begin_of(std::size_t index) const {
    const std::size_t at = first_ + index;
    return at == 0 ? 0 : ends_[at - 1];
  }
  std::size_t end_of(std::size_t index) const { return ends_[first_ + index]; }

  std::vector<Frame> frames_;
  std::vector<std::size_t> ends_;  // Where each message's frames end in `frames_`.
  std::string bytes_;              // Of the copied frames.
  std::vector<Msg> moved_;         // The frames that are not copied.
  std::size_t first_ = 0;          // The oldest message not taken.
};

}  // namespace tarnel
