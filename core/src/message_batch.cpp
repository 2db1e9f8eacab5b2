#include "message_batch.hpp"

#include <algorithm>
#include <utility>

namespace tarnel {
namespace {

/// A frame of `flags` whose bytes are a copy of `bytes` in `copies`.
Msg copied_frame(ByteBuffer& copies, std::string_view bytes, MsgFlags flags) {
  copies.append(bytes);
  return Msg::from_bytes(copies.split_to(bytes.size()), flags);
}

}  // namespace

void take_own_bytes(std::span<Frames> messages) {
  std::size_t copied_bytes = 0;
  for (const Frames& message : messages) {
    for (const Msg& frame : message) {
      if (is_copied_across_threads(frame)) copied_bytes += frame.size();
    }
  }
  if (copied_bytes == 0) return;
  ByteBuffer copies;
  copies.reserve(copied_bytes);
  for (Frames& message : messages) {
    for (Msg& frame : message) {
      if (!is_copied_across_threads(frame) || !frame.data()) continue;
      frame = copied_frame(copies, frame.view(), frame.flags());
    }
  }
}

void FrameBatch::push(Frames& message) {
  for (Msg& frame : message) push_frame(frame);
  ends_.push_back(frames_.size());
  message.clear();
}

void FrameBatch::push_frame(Msg& frame) {
  Frame entry{0, 0, frame.flags(), frame.data().has_value(), is_copied_across_threads(frame)};
  if (entry.is_copied) {
    entry.at = bytes_.size();
    entry.size = static_cast<std::uint32_t>(frame.size());
    bytes_.append(frame.view());
  } else {
    entry.at = moved_.size();
    moved_.push_back(std::move(frame));
  }
  frames_.push_back(entry);
}

Frames FrameBatch::unpack(std::size_t index, ByteBuffer& copies) {
  Frames message;
  message.reserve(end_of(index) - begin_of(index));
  for (std::size_t i = begin_of(index); i < end_of(index); ++i) {
    const Frame& frame = frames_[i];
    if (!frame.is_copied) {
      message.push_back(std::move(moved_[frame.at]));
    } else if (!frame.has_data) {
      message.emplace_back().set_flags(frame.flags);
    } else {
      const std::string_view bytes = std::string_view(bytes_).substr(frame.at, frame.size);
      message.push_back(copied_frame(copies, bytes, frame.flags));
    }
  }
  return message;
}

void FrameBatch::push_from(FrameBatch& from, std::size_t index) {
  for (std::size_t i = from.begin_of(index); i < from.end_of(index); ++i) {
    Frame frame = from.frames_[i];
    if (frame.is_copied) {
      const std::size_t at = bytes_.size();
      bytes_.append(std::string_view(from.bytes_).substr(frame.at, frame.size));
      frame.at = at;
    } else {
      moved_.push_back(std::move(from.moved_[frame.at]));
      frame.at = moved_.size() - 1;
    }
    frames_.push_back(frame);
  }
  ends_.push_back(frames_.size());
}

std::size_t FrameBatch::take_some(std::size_t limit, FrameBatch& into) {
  const std::size_t count = std::min(limit, size());
  if (count == size() && into.empty()) {
    swap(into);
    clear();
    return count;
  }
  for (std::size_t i = 0; i < count; ++i) into.push_from(*this, i);
  first_ += count;
  compact();
  return count;
}

void FrameBatch::append(FrameBatch& from) {
  for (std::size_t i = 0; i < from.size(); ++i) push_from(from, i);
  from.clear();
}

void FrameBatch::clear() {
  frames_.clear();
  ends_.clear();
  bytes_.clear();
  moved_.clear();
  first_ = 0;
}

void FrameBatch::swap(FrameBatch& other) noexcept {
  frames_.swap(other.frames_);
  ends_.swap(other.ends_);
  bytes_.swap(other.bytes_);
  moved_.swap(other.moved_);
  std::swap(first_, other.first_);
}

void FrameBatch::compact() {
  if (first_ == ends_.size()) {
    clear();
    return;
  }
  if (first_ < 64 || 2 * first_ < ends_.size()) return;
  FrameBatch rest;
  for (std::size_t i = 0; i < size(); ++i) rest.push_from(*this, i);
  swap(rest);
}

}  // namespace tarnel
