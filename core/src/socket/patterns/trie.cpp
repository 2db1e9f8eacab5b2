#include "socket/patterns/trie.hpp"

#include "log/debug.hpp"
#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::patterns::trie";

}  // namespace

std::optional<std::size_t> SubscriptionTrie::TrieNode::child(char byte) const {
  for (const auto& [label, index] : children) {
    if (label == byte) return index;
  }
  return std::nullopt;
}

void SubscriptionTrie::subscribe(std::string_view topic) {
  const auto locked = nodes_.write();
  std::vector<TrieNode>& nodes = *locked;
  std::size_t at = root;
  for (const char byte : topic) {
    const std::size_t next = nodes[at].child(byte).value_or(nodes.size());
    if (next == nodes.size()) {
      nodes.emplace_back();
      nodes[at].children.emplace_back(byte, next);
    }
    at = next;
  }
  ++nodes[at].count;
  TARNEL_DEBUG("Subscribed").with("topic", debug(topic));
}

bool SubscriptionTrie::unsubscribe(std::string_view topic) {
  const auto nodes = nodes_.write();
  TrieNode* node = &(*nodes)[root];
  for (const char byte : topic) {
    const auto next = node->child(byte);
    if (!next) {
      TARNEL_DEBUG("Unsubscribe failed: Topic prefix not found").with("topic", debug(topic));
      return false;
    }
    node = &(*nodes)[*next];
  }
  if (node->count == 0) {
    TARNEL_WARN("Unsubscribe attempt on topic with zero count").with("topic", debug(topic));
    return false;
  }
  --node->count;
  TARNEL_DEBUG("Unsubscribed").with("topic", debug(topic), "new_count", node->count);
  return node->count == 0;
}

bool SubscriptionTrie::matches(std::string_view topic) const {
  const auto nodes = nodes_.read();
  const TrieNode* node = &(*nodes)[root];
  for (const char byte : topic) {
    if (node->count > 0) return true;
    const auto next = node->child(byte);
    if (!next) return false;
    node = &(*nodes)[*next];
  }
  return node->count > 0;
}

std::vector<std::string> SubscriptionTrie::get_all_topics() const {
  struct Visit {
    std::size_t node;
    std::size_t depth;
    char last_byte;
  };

  const auto nodes = nodes_.read();
  std::vector<std::string> topics;
  std::string prefix;
  std::vector<Visit> to_visit{{root, 0, '\0'}};
  while (!to_visit.empty()) {
    const auto [index, depth, last_byte] = to_visit.back();
    to_visit.pop_back();
    prefix.resize(depth);
    if (depth > 0) prefix.back() = last_byte;
    const TrieNode& node = (*nodes)[index];
    if (node.count > 0) topics.push_back(prefix);
    for (const auto& [byte, child] : node.children) to_visit.push_back({child, depth + 1, byte});
  }
  return topics;
}

}  // namespace tarnel
