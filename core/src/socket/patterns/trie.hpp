#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/guarded.hpp"

namespace tarnel {

/// Counted subscriptions to topics, which are arbitrary bytes. Any thread may use it.
///
/// Nodes are never removed. They live in one array and refer to each other by index, so no
/// operation recurses, however long a topic is.
class SubscriptionTrie {
 public:
  void subscribe(std::string_view topic);

  /// True if this removed the topic's last subscription.
  bool unsubscribe(std::string_view topic);

  /// Whether a subscribed topic is a prefix of `topic`.
  bool matches(std::string_view topic) const;

  /// Each subscribed topic once, and before the topics that extend it.
  std::vector<std::string> get_all_topics() const;

 private:
  struct TrieNode {
    std::vector<std::pair<char, std::size_t>> children;
    std::size_t count = 0;

    std::optional<std::size_t> child(char byte) const;
  };

  static constexpr std::size_t root = 0;

  RwGuarded<std::vector<TrieNode>> nodes_{std::vector<TrieNode>(1)};
};

}  // namespace tarnel
