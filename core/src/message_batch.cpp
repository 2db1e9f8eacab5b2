#include "message_batch.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tarnel {

void FrameBatch::push(Frames& message) {
  push(std::span(message));
  message.clear();
}

void FrameBatch::push(std::span<Msg> frames) {
  std::ranges::move(frames, std::back_inserter(frames_));
  ends_.push_back(frames_.size());
}

std::size_t FrameBatch::take_some(std::size_t limit, FrameBatch& into) {
  const std::size_t count = std::min(limit, size());
  if (count == size() && into.empty()) {
    swap(into);
    clear();
    return count;
  }
  for (std::size_t i = 0; i < count; ++i) into.push(message(i));
  first_ += count;
  compact();
  return count;
}

void FrameBatch::gather(FrameBatch& kept, FrameBatch& handed) {
  handed.take_some(handed.size(), kept);
  handed.clear();
}

void FrameBatch::clear() {
  frames_.clear();
  ends_.clear();
  first_ = 0;
}

void FrameBatch::swap(FrameBatch& other) noexcept {
  frames_.swap(other.frames_);
  ends_.swap(other.ends_);
  std::swap(first_, other.first_);
}

void FrameBatch::compact() {
  if (first_ == ends_.size()) {
    clear();
    return;
  }
  if (first_ < 64 || 2 * first_ < ends_.size()) return;
  const std::size_t taken_frames = ends_[first_ - 1];
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(taken_frames));
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(first_));
  for (std::size_t& end : ends_) end -= taken_frames;
  first_ = 0;
}

}  // namespace tarnel
