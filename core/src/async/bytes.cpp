#include "async/bytes.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <unordered_map>
#include <vector>

#include "async/guarded.hpp"

namespace tarnel {
namespace {

constexpr std::size_t smallest_recycled = std::size_t{32} << 10;
constexpr std::size_t largest_recycled = std::size_t{2} << 20;
constexpr std::size_t recycled_bytes_limit = std::size_t{32} << 20;

bool is_recycled(std::size_t capacity) {
  return capacity >= smallest_recycled && capacity <= largest_recycled;
}

/// Rounds up to one of four sizes per doubling, so that recycled blocks fit later requests.
std::size_t size_class(std::size_t capacity) {
  const std::size_t step = std::bit_floor(capacity) / 4;
  return (capacity + step - 1) / step * step;
}

class SpareBlocks {
 public:
  void* take(std::size_t capacity) {
    std::vector<void*>& blocks = by_capacity_[capacity];
    if (blocks.empty()) return nullptr;
    void* block = blocks.back();
    blocks.pop_back();
    total_bytes_ -= capacity;
    return block;
  }

  bool keep(void* block, std::size_t capacity) {
    if (total_bytes_ + capacity > recycled_bytes_limit) return false;
    by_capacity_[capacity].push_back(block);
    total_bytes_ += capacity;
    return true;
  }

 private:
  std::unordered_map<std::size_t, std::vector<void*>> by_capacity_;
  std::size_t total_bytes_ = 0;
};

Guarded<SpareBlocks>& spare_blocks() {
  // Never destroyed: workers may still release blocks while the process exits.
  static auto* const spare = new Guarded<SpareBlocks>;
  return *spare;
}

}  // namespace

detail::Block::Block(std::size_t min_capacity) {
  std::size_t capacity = min_capacity;
  void* memory = nullptr;
  if (is_recycled(capacity)) {
    capacity = size_class(capacity);
    memory = spare_blocks().lock()->take(capacity);
  }
  if (memory == nullptr) memory = ::operator new(sizeof(Header) + capacity);
  header_ = new (memory) Header{1, capacity};
}

void detail::Block::recycle() {
  if (is_recycled(capacity()) && spare_blocks().lock()->keep(header_, capacity())) return;
  ::operator delete(header_);
}

Bytes Bytes::copy_of(std::string_view bytes) {
  if (bytes.empty()) return {};
  detail::Block block(bytes.size());
  const std::string_view copy(block.data(), bytes.copy(block.data(), bytes.size()));
  return {std::move(block), copy};
}

void ByteBuffer::relocate(std::size_t room, std::size_t min_capacity) {
  const std::string_view content = view();
  const std::size_t needed = std::max(content.size() + room, min_capacity);
  detail::Block target =
      block_.is_unique() && capacity() >= needed ? block_ : detail::Block(needed);
  if (!content.empty()) std::memmove(target.data(), content.data(), content.size());
  block_ = std::move(target);
  begin_ = 0;
  end_ = content.size();
}

}  // namespace tarnel
