#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

// Raw bytes are viewed as `std::string_view` and owned as `std::string` throughout the library.
// Neither implies text.

namespace tarnel {
namespace detail {

/// A counted reference to a block of memory. Large blocks are recycled, because touching fresh
/// memory costs more than moving a message through it.
class Block {
 public:
  Block() = default;
  explicit Block(std::size_t min_capacity);
  Block(const Block& other) : header_(other.header_) {
    // Relaxed: the reference being copied already keeps the block alive.
    if (header_) header_->references.fetch_add(1, std::memory_order_relaxed);
  }
  Block(Block&& other) noexcept : header_(std::exchange(other.header_, nullptr)) {}
  Block& operator=(Block other) noexcept {
    std::swap(header_, other.header_);
    return *this;
  }
  ~Block() {
    // Acquire-release: every use of the bytes happens before the block is reused.
    if (header_ && header_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) recycle();
  }

  char* data() const { return header_ ? reinterpret_cast<char*>(header_ + 1) : nullptr; }
  std::size_t capacity() const { return header_ ? header_->capacity : 0; }
  bool is_unique() const {
    return header_ && header_->references.load(std::memory_order_acquire) == 1;
  }

 private:
  struct Header {
    std::atomic<std::size_t> references;
    std::size_t capacity;
  };

  void recycle();

  Header* header_ = nullptr;
};

}  // namespace detail

/// Immutable bytes. Copies share them, and any thread may hold one.
class Bytes {
 public:
  Bytes() = default;

  static Bytes copy_of(std::string_view bytes);

  std::string_view view() const { return view_; }
  std::size_t size() const { return view_.size(); }

 private:
  friend class ByteBuffer;
  Bytes(detail::Block block, std::string_view view) : block_(std::move(block)), view_(view) {}

  detail::Block block_;
  std::string_view view_;
};

/// A queue of bytes, filled at the back and consumed from the front. It owns no memory until it is
/// first written to.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
  ByteBuffer& operator=(ByteBuffer other) noexcept {
    swap(other);
    return *this;
  }

  std::string_view view() const { return {block_.data() + begin_, size()}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t capacity() const { return block_.capacity(); }

  /// The free space at the back. Bytes written there count once they are committed.
  std::span<char> room() const { return {block_.data() + end_, capacity() - end_}; }
  void commit(std::size_t count) { end_ += count; }

  /// Makes `room` at least `count` bytes. A new block, if one is needed, holds `min_capacity`.
  void reserve(std::size_t count, std::size_t min_capacity = 0) {
    if (empty() && block_.is_unique()) begin_ = end_ = 0;
    if (room().size() < count) relocate(count, min_capacity);
  }

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    reserve(bytes.size(), 2 * size());
    std::memcpy(room().data(), bytes.data(), bytes.size());
    commit(bytes.size());
  }

  void consume(std::size_t count) { begin_ += count; }

  /// Takes `count` bytes off the front without copying them.
  Bytes split_to(std::size_t count) {
    if (count == 0) return {};
    Bytes front(block_, view().substr(0, count));
    consume(count);
    return front;
  }

 private:
  void relocate(std::size_t room, std::size_t min_capacity);
  void swap(ByteBuffer& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

  detail::Block block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tarnel
