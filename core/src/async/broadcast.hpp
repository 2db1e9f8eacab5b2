#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "async/guarded.hpp"
#include "async/wait_list.hpp"

namespace tarnel::async {

/// Why a broadcast subscription yielded no value.
struct BroadcastError {
  /// How many values were lost to lag. Zero means that the channel is closed and drained.
  std::uint64_t skipped = 0;

  bool is_lag() const { return skipped != 0; }
};

/// Hands each subscriber its own copy of the values sent under the topics it follows, in order.
///
/// Sending never waits, and costs nothing for subscribers of other topics. A subscriber that is
/// more than its depth behind loses the oldest values and is told how many. Destroying the channel
/// closes it.
template <class T>
class Broadcast {
  struct Queue;
  struct State;

 public:
  using Topic = std::uint64_t;
  using Received = std::expected<T, BroadcastError>;

  /// Its followers receive every value, whatever topic it is sent under.
  static constexpr Topic every_topic = 0;

  /// Belongs to one task.
  class Subscription {
   public:
    /// Can be polled again after `take`. Cancelling it takes no value.
    class [[nodiscard]] Recv {
     public:
      explicit Recv(Subscription& subscription) : subscription_(subscription) {}
      Recv(Recv&&) = default;
      ~Recv() {
        if (waiter_.is_idle()) return;
        auto state = subscription_.state_->lock();
        subscription_.queue_->waiters.remove(waiter_);
      }

      bool poll() {
        if (waiter_.is_queued()) return false;
        auto state = subscription_.state_->lock();
        Queue& queue = *subscription_.queue_;
        queue.waiters.remove(waiter_);
        received_ = queue.pop(state->closed);
        if (!received_) queue.waiters.push(waiter_);
        return received_.has_value();
      }

      Received take() { return *std::exchange(received_, std::nullopt); }

     private:
      Subscription& subscription_;
      std::optional<Received> received_;
      Waiter waiter_;
    };

    Subscription(Subscription&&) = default;
    ~Subscription() {
      if (queue_) state_->lock()->remove(*queue_);
    }

    Recv recv() { return Recv(*this); }

    /// Nothing if `recv` would wait.
    std::optional<Received> try_recv() {
      auto state = state_->lock();
      return queue_->pop(state->closed);
    }

   private:
    friend class Broadcast;
    Subscription(std::shared_ptr<Guarded<State>> state, std::size_t depth,
                 std::vector<Topic> topics)
        : state_(std::move(state)), queue_(std::make_unique<Queue>()) {
      queue_->depth = depth;
      queue_->topics = std::move(topics);
      state_->lock()->add(*queue_);
    }

    std::shared_ptr<Guarded<State>> state_;
    std::unique_ptr<Queue> queue_;  // Guarded by `state_`.
  };

  Broadcast() = default;
  Broadcast(const Broadcast&) = delete;
  ~Broadcast() {
    auto state = state_->lock();
    state->closed = true;
    for (auto& [topic, queues] : state->followers) {
      for (Queue* queue : queues) queue->waiters.wake_all();
    }
  }

  /// Receives what is sent from now on under any of `topics`.
  Subscription subscribe(std::size_t depth, std::vector<Topic> topics = {every_topic}) {
    return {state_, depth, std::move(topics)};
  }

  /// Sends to the followers of `topics`, which are distinct and do not include `every_topic`.
  /// Returns the number of subscriptions that the channel has.
  std::size_t send(const T& value, const std::vector<Topic>& topics = {}) {
    auto state = state_->lock();
    state->deliver(value, every_topic);
    for (const Topic topic : topics) state->deliver(value, topic);
    return state->subscriptions;
  }

  std::size_t subscription_count() const { return state_->lock()->subscriptions; }

 private:
  struct Queue {
    std::size_t depth = 0;
    std::vector<Topic> topics;
    std::deque<T> values;
    std::uint64_t skipped = 0;
    WaitList waiters;

    void push(const T& value) {
      if (values.size() == depth) {
        values.pop_front();
        ++skipped;
      }
      values.push_back(value);
      waiters.wake_all();
    }

    std::optional<Received> pop(bool closed) {
      if (skipped != 0 || (closed && values.empty())) {
        return std::unexpected(BroadcastError{std::exchange(skipped, 0)});
      }
      if (values.empty()) return std::nullopt;
      Received value(std::move(values.front()));
      values.pop_front();
      return value;
    }
  };

  struct State {
    std::unordered_map<Topic, std::unordered_set<Queue*>> followers;
    std::size_t subscriptions = 0;
    bool closed = false;

    void add(Queue& queue) {
      ++subscriptions;
      for (const Topic topic : queue.topics) followers[topic].insert(&queue);
    }

    void remove(Queue& queue) {
      --subscriptions;
      for (const Topic topic : queue.topics) {
        followers[topic].erase(&queue);
        if (followers[topic].empty()) followers.erase(topic);
      }
    }

    void deliver(const T& value, Topic topic) {
      const auto found = followers.find(topic);
      if (found == followers.end()) return;
      for (Queue* queue : found->second) queue->push(value);
    }
  };

  std::shared_ptr<Guarded<State>> state_ = std::make_shared<Guarded<State>>();
};

}  // namespace tarnel::async
