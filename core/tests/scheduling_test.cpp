// How the workers are shared: a task that computes for long holds back only what it sent itself,
// and a receiving socket takes from each of its busy peers in turn, wherever their sessions run
// and however slowly it reads.

#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <utility>

#include <fmt/ranges.h>

#include "support/harness.hpp"

namespace tarnel::test {
namespace {

using enum SocketType;

/// A fixture whose sockets and tasks each go on a worker that the test names.
class Placed : public SocketTest {
 protected:
  explicit Placed(std::size_t worker_count) : SocketTest(worker_count) {
    // The rotation visits every worker once in as many steps, and nothing else turns it yet.
    for (std::size_t i = 0; i < worker_count; ++i) workers_.push_back(runtime_.next_executor());
  }

  std::vector<async::Executor> workers_;
};

long milliseconds(Duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

/// When each of `count` messages arrived, by its first frame.
Task<Result<std::map<std::string, Instant>>> arrivals(Socket socket, int count) {
  std::map<std::string, Instant> arrived;
  for (int i = 0; i < count; ++i) {
    const auto frames = co_await socket.recv_multipart();
    TARNEL_CO_TRY(frames);
    arrived.emplace(frames->front().view(), Clock::now());
  }
  co_return arrived;
}

/// Sends `text` and then computes for `turn` in the same turn. `computing` is set once the message
/// is taken, and `ended` once the turn ends.
Task<> send_then_compute(Socket socket, std::string text, Duration turn,
                         std::shared_ptr<std::promise<void>> computing,
                         std::shared_ptr<std::promise<Instant>> ended) {
  Frames message = to_frames({std::move(text)});
  must(co_await socket.send_multipart(std::move(message)));
  computing->set_value();
  compute_for(turn);
  ended->set_value(Clock::now());
}

/// The moment just before `text` was sent.
Task<Result<Instant>> send_now(Socket socket, std::string text) {
  Frames message = to_frames({std::move(text)});
  const Instant sent = Clock::now();
  TARNEL_CO_TRY(co_await socket.send_multipart(std::move(message)));
  co_return sent;
}

class LongTurn : public Placed, public testing::WithParamInterface<const char*> {
 protected:
  LongTurn() : Placed(4) {}

  /// Starts a task on the third worker that sends "a" and then computes for `turn`, and returns
  /// once it computes. The result is the moment its turn ends.
  std::future<Instant> start_long_turn(const TestSocket& push, Duration turn) {
    auto computing = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<Instant>>();
    std::future<Instant> has_ended = ended->get_future();
    const std::future<void> is_computing = computing->get_future();
    workers_[2].spawn(send_then_compute(push.socket(), "a", turn, computing, std::move(ended)));
    if (is_computing.wait_for(patience) != std::future_status::ready) {
      throw std::runtime_error("the long turn never began");
    }
    return has_ended;
  }
};

INSTANTIATE_TEST_SUITE_P(Scheduling, LongTurn, testing::Values("tcp", "ipc", "inproc"),
                         TransportTest::name);

TEST_P(LongTurn, DelaysNoMessageThatAnotherWorkerSendsMeanwhile) {
  constexpr Duration turn = 300ms;
  const auto& pull = open(Pull, workers_[0]);
  const auto& push = open(Push, workers_[1]);
  link(pull, push, GetParam());
  Pending<Result<std::map<std::string, Instant>>> receiving(workers_[0],
                                                            arrivals(pull.socket(), 2));

  std::future<Instant> long_turn = start_long_turn(push, turn);
  const Instant b_sent = must(Pending(workers_[3], send_now(push.socket(), "b")).get());
  const Instant turn_ended = long_turn.get();
  const auto arrived = must(receiving.get());
  ASSERT_LT(b_sent, turn_ended) << "the machine was too slow to send during the turn";
  ASSERT_TRUE(arrived.contains("a") && arrived.contains("b"));
  EXPECT_LT(arrived.at("b") - b_sent, turn / 3)
      << "b was sent " << milliseconds(turn_ended - b_sent) << " ms before the turn ended and came "
      << milliseconds(arrived.at("b") - b_sent) << " ms later";
}

using LongTurnBesideHeartbeats = LongTurn;
INSTANTIATE_TEST_SUITE_P(Scheduling, LongTurnBesideHeartbeats, testing::Values("tcp", "ipc"),
                         TransportTest::name);

TEST_P(LongTurnBesideHeartbeats, CostsNoConnectionAndLosesNoMessage) {
  const auto& pull =
      open(Pull, workers_[0]).set(option::HEARTBEAT_IVL, 100).set(option::HEARTBEAT_TIMEOUT, 200);
  const auto& push = open(Push, workers_[1]);
  link(pull, push, GetParam());
  pull.await_event(SocketEvent::HandshakeSucceeded);  // Whatever comes now is news.
  // Bounds the wait for a message that is lost, well past the turn.
  pull.set(option::RCVTIMEO, 6000);
  Pending<Result<std::map<std::string, Instant>>> receiving(workers_[0],
                                                            arrivals(pull.socket(), 1));

  start_long_turn(push, 1500ms).get();
  EXPECT_EQ(outcome(receiving.get()), "ok");
  std::vector<std::string> events;
  for (const SocketEvent& event : pull.events_so_far()) events.push_back(debug(event));
  EXPECT_THAT(events, testing::IsEmpty());
}

/// What a receiver spends on each message to be slower than four busy senders together. A sanitizer
/// slows a session's reading several times more than it slows this wait.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr Duration work_on_each = 8us;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr Duration work_on_each = 8us;
#else
constexpr Duration work_on_each = 500ns;
#endif
#else
constexpr Duration work_on_each = 500ns;
#endif

/// Counts messages by their last frame, which names the sender, after letting `skipped` pass. It
/// spends a little time on each, so that it is slower than the senders together wherever their
/// tasks run: its queue stays full, and each share is the queue's doing.
Task<Result<std::map<std::string, int>>> count_senders(Socket socket, int skipped, int counted) {
  std::map<std::string, int> counts;
  for (int i = 0; i < skipped + counted; ++i) {
    const auto frames = co_await socket.recv_multipart();
    TARNEL_CO_TRY(frames);
    compute_for(work_on_each);
    if (i >= skipped) ++counts[std::string(frames->back().view())];
  }
  co_return counts;
}

/// Sends its name until the socket is closed.
Task<Result<>> send_for_ever(Socket socket, std::string name) {
  const Frames message = to_frames({std::move(name)});
  while (true) TARNEL_CO_TRY(co_await socket.send_multipart(message));
}

class FairShares : public Placed, public testing::WithParamInterface<const char*> {
 protected:
  FairShares() : Placed(5) {}

  /// Counts what a receiver on the first worker takes from busy senders, once every one has
  /// joined, and expects each to get at least half an even share, with no message dropped.
  ///
  /// Each sender has a worker of its own, so that each can always send. The receiver's worker
  /// also carries its first connection, which is the first sender's session: the one that the
  /// receiver's own turns keep from running.
  void expect_fair_shares(SocketType receiver_type, SocketType sender_type, int senders) {
    constexpr int skipped = 10'000;  // Until every sender is under way.
    constexpr int counted = 100'000;
    const Logs logs(log::Level::Warn);
    const auto& receiver = open(receiver_type, workers_[0]);
    if (receiver_type == Sub) receiver.set(option::SUBSCRIBE, "");
    const std::string uri = receiver.bind(endpoint(GetParam()));
    const auto home_of = [&](int sender) { return workers_.at(1 + sender); };
    std::vector<Socket> sending;
    for (int i = 0; i < senders; ++i) {
      const auto& sender = open(sender_type, home_of(i));
      sender.connect(uri);
      receiver.await_peers(i + 1);
      sender.await_peers(1);
      sending.push_back(sender.socket());
    }
    Pending<Result<std::map<std::string, int>>> counting(
        workers_[0], count_senders(receiver.socket(), skipped, counted));
    for (int i = 0; i < senders; ++i) {
      senders_.emplace_back(home_of(i), send_for_ever(sending[i], std::to_string(i)));
    }
    std::map<std::string, int> counts = must(counting.get());
    for (int i = 0; i < senders; ++i) {
      EXPECT_GE(counts[std::to_string(i)], counted / senders / 2)
          << "sender " << i << " of " << fmt::format("{}", counts);
    }
    EXPECT_EQ(logs.count("Item dropped."), 0);
  }

  std::deque<Pending<Result<>>> senders_;
};

INSTANTIATE_TEST_SUITE_P(Scheduling, FairShares, testing::Values("tcp", "ipc", "inproc"),
                         TransportTest::name);

TEST_P(FairShares, APullTakesFromFourBusyPushesInTurn) { expect_fair_shares(Pull, Push, 4); }

TEST_P(FairShares, ARouterTakesFromFourBusyDealersInTurn) { expect_fair_shares(Router, Dealer, 4); }

TEST_P(FairShares, ASubTakesFromTwoBusyPubsInTurn) { expect_fair_shares(Sub, Pub, 2); }

// A receiver that takes one message at a time, slowly but steadily, from peers that always have
// more to send. Room goes round the peers, so none waits for more than about one receive for each
// peer ahead of it: a receiver that takes at least one message a second for each busy peer loses
// none to the second after which a message that finds no room is dropped, however much slower than
// its peers it is.
//
// In the table below a peer waits 150 ms at most, and a loss needs a whole second.
// The receives are due at fixed moments, so a receiver that a loaded machine holds back catches up
// at once: these tests need not run alone.

/// Logged for each message that finds no room in the receive queue in time.
constexpr std::string_view dropped = "Item dropped.";

/// How long the receiver reads slowly: a peer that waited 32 receives for each one ahead of it
/// would wait past a second within half of it in every case of the table.
constexpr Duration slow_phase = 3s;

/// Long enough that a stream's kernel buffers hold thousands of messages rather than millions, so
/// the drain is short; short enough that every read still brings a whole delivery.
constexpr std::size_t filling_size = 256;

struct SlowReading {
  SocketType receiver;
  SocketType sender;
  const char* transport;
  int peers;
  Duration interval;  ///< From one receive to the next while the receiver is slow.
};

void PrintTo(const SlowReading& reading, std::ostream* out) {
  *out << (reading.receiver == Pull ? "PullOfPushes_" : "RouterOfDealers_") << reading.transport
       << "_" << reading.peers << "PeersEvery" << milliseconds(reading.interval) << "ms";
}

/// The numbers that a receiver got from one sender.
struct Sequence {
  int received = 0;
  int next = 0;  ///< The number after the last received.
  int gaps = 0;  ///< Numbers received that were not the next.
};

/// By the sender's name.
using Sequences = std::map<std::string, Sequence>;

/// Notes a message whose last three frames are its sender's name, a number and filling.
void note(const Frames& frames, Sequences& sequences) {
  Sequence& sequence = sequences[std::string(frames.end()[-3].view())];
  const int number = std::stoi(std::string(frames.end()[-2].view()));
  if (number != sequence.next) ++sequence.gaps;
  sequence.next = number + 1;
  ++sequence.received;
}

/// Receives one message every `interval` for `slow`, then sets `stop` and receives as fast as it
/// can until the socket closes. The receives are due at fixed moments, so one that comes late is
/// made up at once and the pace holds on average, however busy the machine.
Task<Result<>> read_slowly_then_drain(Socket socket, Duration interval, Duration slow,
                                      std::shared_ptr<std::atomic<bool>> stop,
                                      std::shared_ptr<Guarded<Sequences>> got) {
  const Instant start = Clock::now();
  for (Instant due = start; due < start + slow; due += interval) {
    co_await async::Sleep(due);
    const auto frames = co_await socket.recv_multipart();
    TARNEL_CO_TRY(frames);
    note(*frames, *got->lock());
  }
  stop->store(true);
  while (true) {
    const auto frames = co_await socket.recv_multipart();
    TARNEL_CO_TRY(frames);
    note(*frames, *got->lock());
  }
}

/// Sends `name`, a number, counting from 0, and filling, as fast as the socket takes them, until
/// `stop` is set. Yields how many the socket took.
Task<Result<int>> send_numbered_until(Socket socket, std::string name,
                                      std::shared_ptr<const std::atomic<bool>> stop) {
  const std::string filling(filling_size, 'f');
  int sent = 0;
  while (!stop->load()) {
    Frames message = to_frames({name, std::to_string(sent), filling});
    TARNEL_CO_TRY(co_await socket.send_multipart(std::move(message)));
    ++sent;
  }
  co_return sent;
}

class SlowSteadyReader : public Placed, public testing::WithParamInterface<SlowReading> {
 protected:
  SlowSteadyReader() : Placed(4) {}
};

std::vector<SlowReading> slow_readings() {
  constexpr std::array<std::pair<int, Duration>, 3> paces{{{16, 10ms}, {4, 40ms}, {2, 40ms}}};
  std::vector<SlowReading> all;
  for (const auto& [receiver, sender] : {std::pair{Pull, Push}, std::pair{Router, Dealer}}) {
    for (const char* transport : {"tcp", "ipc", "inproc"}) {
      for (const auto& [peers, interval] : paces) {
        all.push_back({receiver, sender, transport, peers, interval});
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Scheduling, SlowSteadyReader, testing::ValuesIn(slow_readings()),
                         printed_name<SlowReading>);

TEST_P(SlowSteadyReader, GetsEveryNumberOfEachBusyPeerInOrder) {
  const SlowReading& reading = GetParam();
  const Logs logs(log::Level::Warn);
  const auto& receiver = open(reading.receiver, workers_[0]);
  const std::string uri = receiver.bind(endpoint(reading.transport));
  // Where the library puts sockets opened one after another.
  const auto home_of = [&](int sender) { return workers_.at((1 + sender) % workers_.size()); };
  std::vector<Socket> senders;
  for (int i = 0; i < reading.peers; ++i) {
    const auto& sender = open(reading.sender, home_of(i));
    sender.connect(uri);
    receiver.await_peers(i + 1);
    sender.await_peers(1);
    senders.push_back(sender.socket());
  }
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  std::deque<Pending<Result<int>>> sending;
  for (int i = 0; i < reading.peers; ++i) {
    sending.emplace_back(home_of(i), send_numbered_until(senders[i], std::to_string(i), stop));
  }
  const auto got = std::make_shared<Guarded<Sequences>>();
  Pending<Result<>> receiving(
      workers_[0],
      read_slowly_then_drain(receiver.socket(), reading.interval, slow_phase, stop, got));

  std::map<std::string, int> sent;
  int sent_in_all = 0;
  for (int i = 0; i < reading.peers; ++i) {
    const int count = must(sending[i].get());
    sent[std::to_string(i)] = count;
    sent_in_all += count;
  }
  const auto received = [&] {
    int sum = 0;
    for (const auto& [name, sequence] : *got->lock()) sum += sequence.received;
    return sum;
  };
  // Each message that a send took is received or dropped with a warning. The receiving ends only
  // when it fails.
  wait_until([&] {
    return receiving.is_done() || received() + static_cast<int>(logs.count(dropped)) >= sent_in_all;
  });
  ASSERT_FALSE(receiving.is_done()) << outcome(receiving.get());
  std::vector<std::string> faults;
  for (const auto& [name, count] : sent) {
    const Sequence sequence = (*got->lock())[name];
    if (sequence.received != count || sequence.gaps != 0) {
      faults.push_back(fmt::format("sender {}: sent {}, received {} with {} gaps", name, count,
                                   sequence.received, sequence.gaps));
    }
  }
  EXPECT_THAT(faults, testing::IsEmpty())
      << "lost " << sent_in_all - received() << " of " << sent_in_all;
  EXPECT_EQ(logs.count(dropped), 0);
}

}  // namespace
}  // namespace tarnel::test
