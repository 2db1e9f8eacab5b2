#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "async/ring.hpp"

namespace tarnel::async {

/// The store of a channel that has no other: items one at a time, in arrival order.
template <class T>
class ItemQueue {
 public:
  using Batch = std::vector<T>;

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  void push(T& item) { items_.push_back(std::move(item)); }

  T pop() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// `into` is a `Batch` or another `ItemQueue`.
  std::size_t take_some(std::size_t limit, auto& into) {
    const std::size_t count = std::min(limit, size());
    // A batch into an empty vector takes one allocation, and one added to a vector still lets it
    // grow geometrically.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(into)>, Batch>) {
      if (into.empty()) into.reserve(count);
    }
    for (std::size_t i = 0; i < count; ++i) into.push_back(pop());
    return count;
  }

  void append(ItemQueue& from) {
    while (!from.empty()) items_.push_back(from.pop());
  }

  void push_back(T item) { items_.push_back(std::move(item)); }
  void swap(ItemQueue& other) noexcept { items_.swap(other.items_); }

 private:
  Ring<T> items_;
};

}  // namespace tarnel::async
