#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnel.hpp"

// Each scenario yields one figure. Everything is counted where it is received.

namespace bench {

/// Counted by one thread and read by another.
class Counter {
 public:
  void add() { count_.store(get() + 1, std::memory_order_relaxed); }
  std::uint64_t get() const { return count_.load(std::memory_order_relaxed); }

  /// Counts a second over a fixed time, after a warm-up.
  double measure_rate() const;

  /// The program's allocations for each one counted, over the same time.
  double measure_allocations() const;

 private:
  std::atomic<std::uint64_t> count_ = 0;
};

/// A runtime and a context, with helpers that end the program on failure.
class Rig {
 public:
  Rig() = default;
  /// A rig of this many workers, numbered from 0, for a scenario that places what it runs.
  explicit Rig(std::size_t worker_count);

  tarnel::Socket open(tarnel::SocketType type);
  /// A socket whose own tasks and first connection run on `home`.
  tarnel::Socket open(tarnel::SocketType type, const tarnel::async::Executor& home);
  const tarnel::async::Executor& worker(std::size_t number) const { return workers_.at(number); }

  /// Yields the URI to connect to.
  std::string bind(const tarnel::Socket& socket, const std::string& transport = "tcp");
  void connect(const tarnel::Socket& socket, const std::string& uri);

  /// Runs `task` on the socket's own worker, as an application that cares for speed would.
  static void run_beside(const tarnel::Socket& socket, tarnel::Task<> task);

  template <class T>
  T must(tarnel::Task<tarnel::Result<T>> operation) {
    auto outcome = runtime_.block_on(std::move(operation));
    if (!outcome) throw std::runtime_error(to_string(outcome.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
  }

  Counter received;

 private:
  tarnel::Context context_;
  tarnel::async::Runtime runtime_;
  std::vector<tarnel::async::Executor> workers_;
};

// The loops of an application. Each runs until the runtime ends.
tarnel::Task<> send_for_ever(tarnel::Socket socket, std::size_t size);
tarnel::Task<> count_for_ever(tarnel::Socket socket, Counter& received);
tarnel::Task<> echo_for_ever(tarnel::Socket socket, Counter& received);
tarnel::Task<> ask_for_ever(tarnel::Socket socket, std::size_t in_flight);

double one_way(tarnel::SocketType from, tarnel::SocketType to, const std::string& transport,
               std::size_t size);
/// As many PUSH sockets as `senders`, each on a worker of its own where it can, into one PULL.
double fan_in(std::size_t senders);
double allocations_one_way(tarnel::SocketType from, tarnel::SocketType to,
                           const std::string& transport, std::size_t size);
double round_trips();
double fan_out(std::size_t subscribers);

// Two threads with blocking sockets and one write per message.
double plain_one_way(std::size_t size);
double plain_round_trips();

/// Every allocation of the program so far, from the counting allocator of this program.
std::uint64_t allocations();

double busy_dealers(std::size_t count);
double greeting_microseconds(std::size_t present);
double idle_kib_per_connection();
double idle_percent_of_a_core();
double slow_receiver_growth_kib();

/// What the least served of `senders` busy TCP senders gets into one PULL, over an even share.
double least_share(std::size_t senders);
/// In milliseconds: how late a message from one worker arrives while a task on another worker,
/// which sent through the same socket just before, computes for 300 ms.
double delay_beside_long_turn();

}  // namespace bench
