#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/raw_peer.hpp"
#include "tarnel.hpp"

// Lets a test drive real sockets from its own thread. Every wait is for an event, and one that
// never comes throws after `patience`.

namespace tarnel {

void PrintTo(const ZmqError& error, std::ostream* out);

}  // namespace tarnel

namespace tarnel::test {

using namespace std::string_literals;
using raw::Message;

inline constexpr Duration patience = 60s;

Frames to_frames(const Message& message);
Message to_message(const Frames& frames);

/// A numbered message whose every byte depends on its number.
Message numbered(int number, std::size_t size);

/// Sends the numbers from 0 to `count` - 1, each as soon as the socket takes it.
Task<Result<>> send_numbered(Socket socket, int count, std::size_t size);

/// Fails at the first of the numbers from `first` on that is missing, doubled or out of order.
Task<Result<>> expect_numbered(Socket socket, int count, std::size_t size, int first = 0);

/// "ok", or the error's debug form: what tests compare outcomes with.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : debug(result.error());
}

/// The value, or an exception that fails the test.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(debug(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// For conditions that no event announces.
void wait_until(const std::function<bool()>& condition);

/// Keeps the calling thread for `turn` without a suspension, as a long computation does.
void compute_for(Duration turn);

/// The process's open sockets, each as its descriptor and what /proc/self/fd links it to. Other
/// descriptors are left out: the sanitizers open a pipe for a moment, on any thread, whenever a
/// check of a dynamic type misses their cache, and one open while a count is taken would spoil it.
std::set<std::string> open_sockets();

/// Raises this process's limit on descriptors as far as it may.
void allow_many_descriptors();

/// An operation that goes on while the test does something else.
template <class T>
class Pending {
 public:
  /// Returns once the operation has run as far as it can.
  Pending(async::Runtime& runtime, Task<T> operation)
      : Pending(runtime.next_executor(), std::move(operation)) {}

  /// As above, on the worker given.
  Pending(const async::Executor& worker, Task<T> operation) {
    std::promise<void> started;
    std::promise<T> finished;
    const std::future<void> has_started = started.get_future();
    result_ = finished.get_future();
    worker.spawn(drive(std::move(operation), std::move(started), std::move(finished)));
    has_started.wait();
  }

  bool is_done() const { return result_.wait_for(0s) == std::future_status::ready; }

  T get() {
    if (result_.wait_for(patience) != std::future_status::ready) {
      throw std::runtime_error("an operation did not finish");
    }
    return result_.get();
  }

 private:
  static Task<> drive(Task<T> operation, std::promise<void> started, std::promise<T> finished) {
    const bool is_done = operation.poll();
    if (!is_done) started.set_value();
    T result = co_await operation;
    finished.set_value(std::move(result));
    if (is_done) started.set_value();
  }

  std::future<T> result_;
};

/// The next value that a channel carries, or nothing once it is closed.
template <class T>
Task<std::optional<T>> next_of(async::Receiver<T> receiver) {
  co_return co_await receiver.recv();
}

/// Holds a worker's thread, and with it every task of that worker, while it exists.
class HeldWorker {
 public:
  explicit HeldWorker(const async::Executor& worker);
  HeldWorker(const HeldWorker&) = delete;
  ~HeldWorker() { release_.set_value(); }

 private:
  std::promise<void> release_;
};

/// Records the log while it exists.
class Logs {
 public:
  explicit Logs(log::Level threshold = log::Level::Debug);
  Logs(const Logs&) = delete;
  ~Logs();

  /// Events are matched as "LEVEL target: message name=value …".
  std::size_t count(std::string_view text) const;
  std::size_t position(std::string_view text) const;
  std::vector<std::string> lines() const;
  void wait_for(std::string_view text, std::size_t times = 1) const;

 private:
  std::size_t count_locked(std::string_view text) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::vector<std::string> lines_;
};

/// A socket with blocking operations, and a monitor.
class TestSocket {
 public:
  TestSocket(async::Runtime& runtime, Socket socket);

  const Socket& socket() const { return socket_; }
  ISocket* operator->() const { return socket_.isocket.get(); }
  Handle handle() const;

  template <class T>
  Pending<T> start(Task<T> operation) const {
    return {runtime_, std::move(operation)};
  }
  template <class T>
  T run(Task<T> operation) const {
    return start(std::move(operation)).get();
  }

  // These throw on failure.
  const TestSocket& set(std::int32_t option, std::int32_t value) const;
  const TestSocket& set(std::int32_t option, std::string value) const;
  std::string get(std::int32_t option) const;
  std::string bind(const std::string& endpoint) const;  ///< Yields the URI actually bound.
  void connect(const std::string& endpoint) const;
  void send(const Message& message) const;
  void send_frames(const Message& message) const;  ///< One frame at a time.
  Message recv() const;
  void close() const;

  Result<> try_send(const Message& message) const;
  Result<> try_send_frame(std::string_view body, bool more) const;
  Result<Msg> recv_frame() const;

  /// Why a receive that does not wait gets nothing.
  std::string recv_now() const;

  /// Waits until the pattern object has exactly this many peers.
  void await_peers(std::size_t count) const;

  /// How many listeners and connections the core has records of.
  std::size_t record_count() const;

  /// Replaces the monitor with one of this capacity.
  void monitor(std::size_t capacity);
  SocketEvent next_event() const;
  SocketEvent await_event(SocketEvent::Kind kind) const;
  /// The events reported so far and not yet taken, without waiting for more.
  std::vector<SocketEvent> events_so_far() const;

 private:
  async::Runtime& runtime_;
  Socket socket_;
  std::optional<async::Receiver<SocketEvent>> events_;
};

/// Closes the test's sockets afterwards, and checks that no actor is left running.
class SocketTest : public testing::Test {
 protected:
  explicit SocketTest(std::size_t worker_count = 4);
  ~SocketTest() override;
  void TearDown() override;

  TestSocket& open(SocketType type);
  /// A socket whose own tasks and first connection run on `home`.
  TestSocket& open(SocketType type, const async::Executor& home);

  /// A fresh endpoint to bind. `transport` is "tcp", "ipc" or "inproc".
  std::string endpoint(std::string_view transport);

  /// Binds `server`, connects `client` and waits until both know of each other.
  std::string link(const TestSocket& server, const TestSocket& client, std::string_view transport);

  void await_no_actors();

  std::filesystem::path folder_;
  Context context_;
  std::deque<TestSocket> sockets_;
  async::Runtime runtime_;

 private:
  int endpoints_made_ = 0;
};

/// Runs each test once per transport given.
class TransportTest : public SocketTest, public testing::WithParamInterface<const char*> {
 public:
  using SocketTest::SocketTest;
  static std::string name(const testing::TestParamInfo<const char*>& info) { return info.param; }
};

/// Names a case of a table by its printed parameter, for a parameter that has a `PrintTo`.
template <class Param>
std::string printed_name(const testing::TestParamInfo<Param>& info) {
  return testing::PrintToString(info.param);
}

}  // namespace tarnel::test
