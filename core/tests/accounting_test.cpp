// What becomes of the messages that a receiver holds when its connection goes, and how many an
// in-process connection, or a TCP sender, holds before a send waits.

#include <sys/socket.h>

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
/// A receive queue drops a message that has waited a second for room, so what must happen while one
/// waits has half of that.
constexpr Duration promptly = 500ms;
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

/// The outcome of an operation that has ended or is about to.
std::string outcome_of(std::future<Result<>>& operation) {
  if (operation.wait_for(patience) != std::future_status::ready) return "unfinished";
  return outcome(operation.get());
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

// A PUSH's messages wait for an in-process PULL that reads nothing in three places: the pipe, which
// holds max(RCVHWM, SNDHWM, 1) of the connecting socket, whichever that is; the PULL's receive
// queue, which holds 256 whatever the options; and the hand of the pipe's reader, which holds one,
// as after a plain receive. A place that a message leaves is free for the next at once, so a sender
// that fills them gets that many sends through before one waits, whichever end binds and wherever
// they run.

/// Which of the PULL, the PUSH and the task that sends share a worker.
enum class Workers : std::uint8_t { AllOne, SenderApart, ReceiverApart };

struct Placement {
  bool pull_binds;
  Workers workers;
  std::optional<SocketType> raised;  ///< The socket whose RCVHWM is 1000, if any.
};

void PrintTo(const Placement& placement, std::ostream* out) {
  constexpr std::array workers{"AllOnOneWorker", "SenderApart", "ReceiverApart"};
  *out << (placement.pull_binds ? "PullBinds_" : "PushBinds_")
       << workers.at(std::to_underlying(placement.workers));
  if (placement.raised) *out << (*placement.raised == Pull ? "_PullRcvhwm" : "_PushRcvhwm");
}

class InProcess : public SocketTest {
 protected:
  struct Linked {
    const TestSocket& push;
    const TestSocket& pull;
    async::Executor sender_home;
  };

  const TestSocket& open_on(SocketType type, const async::Executor& home) {
    return sockets_.emplace_back(runtime_, must(context_.socket(type, home)));
  }

  /// A PUSH and a PULL on the workers that `placement` says, linked in process.
  Linked link_pair(const Placement& placement) {
    const async::Executor home = runtime_.next_executor();
    async::Executor other = runtime_.next_executor();
    while (other == home) other = runtime_.next_executor();
    const auto& push = open_on(Push, home);
    const auto& pull = open_on(Pull, placement.workers == Workers::ReceiverApart ? other : home);
    if (placement.raised) (*placement.raised == Pull ? pull : push).set(option::RCVHWM, 1000);
    placement.pull_binds ? link(pull, push, "inproc") : link(push, pull, "inproc");
    // The first message takes the path of a new connection; the count is for one that runs.
    push.send({"through"});
    EXPECT_EQ(pull.recv(), Message{"through"});
    return {push, pull, placement.workers == Workers::SenderApart ? other : home};
  }
};

class InProcessRoom : public InProcess, public testing::WithParamInterface<Placement> {};

std::vector<Placement> placements() {
  std::vector<Placement> all;
  for (const bool pull_binds : {true, false}) {
    for (const Workers workers : {Workers::AllOne, Workers::SenderApart, Workers::ReceiverApart}) {
      for (const std::optional<SocketType> raised : {std::optional<SocketType>(), {Pull}, {Push}}) {
        all.push_back({pull_binds, workers, raised});
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Accounting, InProcessRoom, testing::ValuesIn(placements()),
                         printed_name<Placement>);

TEST_P(InProcessRoom, ASendWaitsOnlyOnceThePipeTheQueueAndOneInHandAreFull) {
  const Placement& placement = GetParam();
  const SocketType connector = placement.pull_binds ? Push : Pull;
  const int pipe_capacity = placement.raised == connector ? 1000 : 256;
  const int expected = pipe_capacity + 256 + 1;
  constexpr std::size_t size = 8;
  const auto [push, pull, sender_home] = link_pair(placement);

  const auto sent = std::make_shared<std::atomic<int>>(0);
  // One more than fits, all from one task, so that the reader finds many at once.
  auto sending = start_on(sender_home, send_counted(push.socket(), expected + 1, size, sent));
  // The count must come to this figure, and then stay there.
  std::ignore = comes_true_within(promptly, [&] { return *sent >= expected; });
  EXPECT_EQ(settled(*sent), expected) << "sends accepted before one waits";
  ASSERT_EQ(outcome(pull.run(expect_numbered(pull.socket(), expected + 1, size))), "ok");
  EXPECT_EQ(outcome_of(sending), "ok");
}

// A sender that waits gets the place of each message that the receiver takes, and not only once the
// reader has handed on every message that it took from the pipe with it.
TEST_F(InProcess, AMessageTakenByTheReceiverLetsAWaitingSendThrough) {
  for (const bool pull_binds : {true, false}) {
    SCOPED_TRACE(pull_binds ? "PULL binds" : "PUSH binds");
    const auto [push, pull, sender_home] =
        link_pair({pull_binds, Workers::ReceiverApart, std::nullopt});
    constexpr int count = 1000;
    constexpr std::size_t size = 8;
    const auto sent = std::make_shared<std::atomic<int>>(0);
    auto sending = start_on(sender_home, send_counted(push.socket(), count, size, sent));
    const int accepted = settled(*sent);
    ASSERT_LT(accepted, count);
    ASSERT_EQ(outcome(pull.run(expect_numbered(pull.socket(), 1, size))), "ok");
    EXPECT_TRUE(comes_true_within(promptly, [&] { return *sent > accepted; }))
        << "accepted " << accepted << " and no more";
    ASSERT_EQ(outcome(pull.run(expect_numbered(pull.socket(), count - 1, size, 1))), "ok");
    EXPECT_EQ(outcome_of(sending), "ok");
  }
}

// Over TCP, a PUSH whose peer reads nothing holds its pipe, the write that its session has under
// way, what the peer's window took, and no more than 512 KiB that the kernel keeps unsent. So its
// sends wait once it holds that much, not once a kernel send buffer of megabytes is full, and a
// worker that it shares with a reader stops spending its turns on filling one. When the peer reads,
// the stream becomes writable again and the sends go on.
using OverTcp = SocketTest;

TEST_F(OverTcp, ASenderWhosePeerReadsNothingWaitsSoonAndGoesOnWhenItReads) {
  constexpr std::size_t size = 1 << 10;
  constexpr int pipe_capacity = 16;
  // The pipe, a whole shared write, the window and the unsent bytes come to less than 1 MiB; the
  // kernel alone would grow this stream's send buffer to megabytes.
  constexpr std::size_t most_held = std::size_t{3} << 19;
  const raw::Listener listener;
  // Accepted streams inherit it, so the peer's window does not depend on the machine's defaults.
  const int window = 64 << 10;
  ASSERT_EQ(::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  const auto& push = open(Push).set(option::SNDHWM, pipe_capacity);
  push.connect(listener.uri());
  const raw::Peer peer = listener.admit("PULL");

  const auto sent = std::make_shared<std::atomic<int>>(0);
  constexpr int count = 1 << 20;
  auto sending = start_on(push->core()->home, send_counted(push.socket(), count, size, sent));
  const int accepted = settled(*sent);
  EXPECT_LE(accepted * size, most_held) << "accepted " << accepted << " of " << size << " B";
  for (int i = 0; i < accepted; ++i) ASSERT_EQ(peer.recv(), numbered(i, size));
  EXPECT_TRUE(comes_true_within(promptly, [&] { return *sent > accepted; }))
      << "accepted " << accepted << " and no more";
  push.close();
  std::ignore = outcome_of(sending);
}

}  // namespace
}  // namespace tarnel::test
