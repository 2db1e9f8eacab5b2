#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace tarnel::async {

/// A first-in, first-out queue in one block of memory, which doubles as it fills and is kept for
/// reuse. Unlike a `std::deque`, it allocates nothing while it stays within what it has held
/// before, so a queue that one thread fills and another drains frees nothing on the other thread.
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(Ring&& other) noexcept { swap(other); }
  Ring& operator=(Ring other) noexcept {
    swap(other);
    return *this;
  }
  ~Ring() { clear(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  T& front() { return slots_[first_]; }

  void push_back(T item) {
    if (size_ == capacity_) grow();
    std::construct_at(&slots_[(first_ + size_) % capacity_], std::move(item));
    ++size_;
  }

  void pop_front() {
    std::destroy_at(&slots_[first_]);
    first_ = (first_ + 1) % capacity_;
    --size_;
  }

  void clear() {
    while (!empty()) pop_front();
  }

  void swap(Ring& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(first_, other.first_);
    std::swap(size_, other.size_);
  }

 private:
  /// Storage for items that are constructed and destroyed one at a time.
  struct Slots {
    void operator()(T* slots) const { std::allocator<T>().deallocate(slots, capacity); }
    std::size_t capacity;
  };

  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 4 : 2 * capacity_;
    std::unique_ptr<T[], Slots> slots(std::allocator<T>().allocate(capacity), Slots{capacity});
    for (std::size_t i = 0; i < size_; ++i) {
      std::construct_at(&slots[i], std::move(slots_[(first_ + i) % capacity_]));
      std::destroy_at(&slots_[(first_ + i) % capacity_]);
    }
    slots_ = std::move(slots);
    capacity_ = capacity;
    first_ = 0;
  }

  std::unique_ptr<T[], Slots> slots_{nullptr, Slots{0}};
  std::size_t capacity_ = 0;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tarnel::async
