#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "async/guarded.hpp"

namespace tarnel::async {

/// A hash map for many threads, split so that work on different keys rarely contends.
template <class Key, class Value>
class ShardedMap {
 public:
  void insert_or_assign(const Key& key, Value value) {
    shard_of(key).lock()->insert_or_assign(key, std::move(value));
  }

  /// Calls `change` under the lock on the key's value, which is default-constructed if absent.
  template <class Change>
  void update(const Key& key, Change change) {
    change((*shard_of(key).lock())[key]);
  }

  std::optional<Value> get(const Key& key) {
    auto shard = shard_of(key).lock();
    const auto found = shard->find(key);
    if (found == shard->end()) return std::nullopt;
    return found->second;
  }

  std::optional<Value> remove(const Key& key) {
    auto node = shard_of(key).lock()->extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  void clear() {
    for (Shard& shard : shards_) shard.lock()->clear();
  }

 private:
  using Shard = Guarded<std::unordered_map<Key, Value>>;

  static constexpr int shard_bits = 4;

  Shard& shard_of(const Key& key) {
    // Integers hash to themselves and ids come in strides, so mix before taking the top bits.
    const std::uint64_t mixed = std::hash<Key>{}(key) * 0x9E3779B97F4A7C15U;
    return shards_[mixed >> (64 - shard_bits)];
  }

  std::array<Shard, std::size_t{1} << shard_bits> shards_;
};

}  // namespace tarnel::async
