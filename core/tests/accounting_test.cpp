// What becomes of the messages that a receiver holds when its connection goes.

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <tuple>

#include "socket/core/socket_core.hpp"
#include "support/harness.hpp"

namespace tarnel::test {
namespace {

using enum SocketType;

/// Logged by a PULL for each whole message that a connection hands it, before it queues it.
constexpr std::string_view assembled = "PULL handle_pipe_event: Complete message assembled";
/// Logged for each message that finds no room in the receive queue in time.
constexpr std::string_view dropped = "Item dropped.";

/// Far longer than anything that is ready takes to happen, however busy the machine.
constexpr Duration within = 5s;
/// How long a count must stay put before it counts as settled.
constexpr Duration settling = 100ms;

/// Sends the numbers from 0 to `count` - 1, each as soon as the socket takes it, and counts in
/// `sent` those it took.
Task<Result<>> send_counted(Socket socket, int count, std::size_t size,
                            std::shared_ptr<std::atomic<int>> sent) {
  for (int i = 0; i < count; ++i) {
    TARNEL_CO_TRY(co_await socket.send_multipart(to_frames(numbered(i, size))));
    sent->store(i + 1);
  }
  co_return {};
}

Task<> fulfil(std::promise<Result<>> promise, Task<Result<>> operation) {
  Result<> outcome = co_await operation;
  promise.set_value(std::move(outcome));
}

/// Runs `operation` on `worker`, as a socket's own callers run on its home.
std::future<Result<>> start_on(const async::Executor& worker, Task<Result<>> operation) {
  std::promise<Result<>> promise;
  std::future<Result<>> outcome = promise.get_future();
  worker.spawn(fulfil(std::move(promise), std::move(operation)));
  return outcome;
}

/// Receives until the socket fails, noting the number of each message, or -1 for one that is not
/// numbered as `numbered` makes them.
Task<Result<>> note_received(Socket socket, std::size_t size,
                             std::shared_ptr<Guarded<std::vector<int>>> numbers) {
  while (true) {
    const auto frames = co_await socket.recv_multipart();
    TARNEL_CO_TRY(frames);
    const Message message = to_message(*frames);
    const int number = std::stoi(message.front());
    numbers->lock()->push_back(message == numbered(number, size) ? number : -1);
  }
}

/// False if `condition` is still false after `limit`.
bool comes_true_within(Duration limit, const std::function<bool()>& condition) {
  const Instant deadline = deadline_after(limit);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// What `count` says once it has not changed for `settling`.
int settled(const std::atomic<int>& count) {
  int seen = count.load();
  while (true) {
    std::this_thread::sleep_for(settling);
    const int now = count.load();
    if (now == seen) return now;
    seen = now;
  }
}

/// Whether `numbers` runs from 0 up without a gap.
bool is_gap_free_run(const std::vector<int>& numbers) {
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] != static_cast<int>(i)) return false;
  }
  return true;
}

/// Whether `numbers` are all numbers and each is above the one before.
bool is_increasing(const std::vector<int>& numbers) {
  return std::ranges::adjacent_find(numbers, std::greater_equal<>()) == numbers.end() &&
         (numbers.empty() || numbers.front() >= 0);
}

// A PULL that reads nothing is filled until the PUSH's next send waits, and then the connection
// goes. Every message that the PULL had taken whole from the connection must then be received or
// dropped with a warning: a stopped stream connection goes on handing what it read to the pattern
// for a second, and an in-process reader must lose nothing that it has taken from its pipe either.
// Only what is still in the pipe, or not yet read from the stream, may go unannounced.

enum class Leaving : std::uint8_t { SenderDisconnects, SenderCloses, ReceiverDisconnects };

void PrintTo(Leaving leaving, std::ostream* out) {
  constexpr std::array names{"SenderDisconnects", "SenderCloses", "ReceiverDisconnects"};
  *out << names.at(std::to_underlying(leaving));
}

class WhenAConnectionGoes : public SocketTest,
                            public testing::WithParamInterface<std::tuple<std::string, Leaving>> {
 public:
  static std::string name(const testing::TestParamInfo<ParamType>& info) {
    return std::get<0>(info.param) + "_" + testing::PrintToString(std::get<1>(info.param));
  }
};

INSTANTIATE_TEST_SUITE_P(Accounting, WhenAConnectionGoes,
                         testing::Combine(testing::Values("tcp"s, "ipc"s, "inproc"s),
                                          testing::Values(Leaving::SenderDisconnects,
                                                          Leaving::SenderCloses,
                                                          Leaving::ReceiverDisconnects)),
                         WhenAConnectionGoes::name);

TEST_P(WhenAConnectionGoes, EveryMessageTakenWholeIsReceivedOrDroppedWithAWarning) {
  const auto [transport, leaving] = GetParam();
  const bool is_inproc = transport == "inproc";
  // Large enough that the kernel's buffers hold a few hundred, not hundreds of thousands.
  constexpr std::size_t size = 16 << 10;
  const Logs logs(log::Level::Trace);
  const auto& push = open(Push);
  const auto& pull = open(Pull);
  // The one that disconnects is the one that connected.
  const bool receiver_leaves = leaving == Leaving::ReceiverDisconnects;
  const std::string uri =
      receiver_leaves ? link(push, pull, transport) : link(pull, push, transport);

  const auto sent = std::make_shared<std::atomic<int>>(0);
  // Neither the sending nor the receiving ends before the sockets close.
  std::ignore = start_on(push->core()->home, send_counted(push.socket(), 1 << 30, size, sent));
  const int accepted = settled(*sent);
  if (leaving == Leaving::SenderDisconnects) must(push.run(push->disconnect(uri)));
  if (leaving == Leaving::SenderCloses) push.close();
  if (receiver_leaves) must(pull.run(pull->disconnect(uri)));
  // In process, the receiver hears of it through the context, and it must not empty the
  // connection before. A stream's receiver learns that its sender has gone only by reading to the
  // end.
  if (is_inproc) pull.await_peers(0);

  const auto numbers = std::make_shared<Guarded<std::vector<int>>>();
  std::ignore = pull.start(note_received(pull.socket(), size, numbers));
  pull.await_peers(0);
  const auto received = [&] { return numbers->lock()->size(); };
  // What is taken is counted before it is queued or dropped, so the count is read last.
  const bool is_accounted = comes_true_within(
      within, [&] { return received() + logs.count(dropped) == logs.count(assembled); });
  EXPECT_TRUE(is_accounted) << "accepted " << accepted << ", taken whole " << logs.count(assembled)
                            << ", received " << received() << ", dropped with a warning "
                            << logs.count(dropped);
  const std::vector<int> got = *numbers->lock();
  EXPECT_TRUE(logs.count(dropped) == 0 ? is_gap_free_run(got) : is_increasing(got));
  if (is_inproc) {
    // An in-process send puts its message straight into the pipe, which holds max(RCVHWM,
    // SNDHWM, 1) of the connecting socket. So of what was accepted, no more than that was still
    // in the pipe when it went; the rest had been taken from it, and is received or dropped with a
    // warning.
    constexpr std::size_t pipe_capacity = 256;
    EXPECT_GE(received() + logs.count(dropped) + pipe_capacity, static_cast<std::size_t>(accepted));
  }
  pull.close();
}

}  // namespace
}  // namespace tarnel::test
