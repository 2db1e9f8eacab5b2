// The library under load, abuse and random use.

#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include <fmt/ranges.h>

#include "support/harness.hpp"

namespace tarnel::test {
namespace {

using enum SocketType;

/// A setting from the environment, for runs longer than the usual one.
unsigned long setting(const char* name, unsigned long usual) {
  const char* value = std::getenv(name);
  // An unset variable gives the usual value. One that is set but holds no number makes std::stoul
  // throw, which fails the test.
  return value ? std::stoul(value) : usual;
}

/// An echo whose receiving never waits for its sending: what is to go back waits here, not in the
/// socket, so that a peer that reads slowly does not stop this socket's receiver.
class BackloggedEcho {
 public:
  // Both tasks take their end of the channel from ends_, which is declared before them and so is
  // built first.
  explicit BackloggedEcho(const TestSocket& socket)
      : receiving_(socket.start(receive(socket.socket(), std::move(ends_.first)))),
        sending_(socket.start(send(socket.socket(), std::move(ends_.second)))) {}

 private:
  static Task<Result<>> receive(Socket socket, async::Sender<Frames> backlog) {
    while (true) {
      auto message = co_await socket.recv_multipart();
      TARNEL_CO_TRY(message);
      // The capacity is the largest size_t, so a refusal here does not mean that the channel is
      // full.
      if (backlog.try_send(std::move(*message)) != async::SendStatus::Sent) {
        co_return fail(ZmqError::Internal, "the echo's backlog is closed");
      }
    }
  }

  static Task<Result<>> send(Socket socket, async::Receiver<Frames> backlog) {
    while (auto message = co_await backlog.recv()) {
      TARNEL_CO_TRY(co_await socket.send_multipart(std::move(*message)));
    }
    co_return {};
  }

  std::pair<async::Sender<Frames>, async::Receiver<Frames>> ends_ =
      async::channel<Frames>(std::numeric_limits<std::size_t>::max());
  Pending<Result<>> receiving_;
  Pending<Result<>> sending_;
};

using Integrity = TransportTest;
INSTANTIATE_TEST_SUITE_P(Stress, Integrity, testing::Values("tcp", "ipc", "inproc"),
                         TransportTest::name);

TEST_P(Integrity, PipelinedEchoesBothWaysAtOnceLoseAndReorderNothing) {
  const int scale = static_cast<int>(setting("TARNEL_STRESS_SCALE", 1));
  // Many small messages, then a few large ones: 10,000 of 64 bytes and 40 of 1 MiB. The scale
  // multiplies the counts, so at 3 the second round sends 120 MiB per stream.
  for (const auto& [count, size] : {std::pair<int, std::size_t>(10'000, 64), {40, 1 << 20}}) {
    std::vector<Pending<Result<>>> work;
    // Starts a sender and a checker side by side. When `from` and `to` are the same socket, the
    // checker expects that socket's own numbers back, in order.
    const auto stream = [&](const TestSocket& from, const TestSocket& to) {
      work.push_back(from.start(send_numbered(from.socket(), count * scale, size)));
      work.push_back(to.start(expect_numbered(to.socket(), count * scale, size)));
    };
    const auto& left = open(Dealer);
    const auto& right = open(Dealer);
    link(left, right, GetParam());
    stream(left, right);
    stream(right, left);

    const auto& router = open(Router);
    const auto& client = open(Dealer);
    link(router, client, GetParam());
    // A receiver that stops reading for a second loses messages, so this one never stops.
    const BackloggedEcho echoing(router);
    // A ROUTER puts the sender's identity before a message it receives and uses it up when
    // sending, so the echo finds its way back to the client without looking at the frames.
    stream(client, client);
    for (auto& part : work) EXPECT_EQ(outcome(part.get()), "ok");
  }
}

class Stress : public SocketTest {
 protected:
  // Both ends of a connection live in this process, so a crowd of 1000 over TCP needs at least
  // 2000 descriptors, above the common soft limit of 1024.
  Stress() { allow_many_descriptors(); }

  /// A DEALER talking to an echoing ROUTER, neither of which may notice what else goes on.
  const TestSocket& start_healthy_pair() {
    // The router must be opened first, because the tests find it as sockets_.front(). The
    // references stay valid while more sockets are opened, as sockets_ is a deque.
    const auto& router = open(Router);
    const auto& dealer = open(Dealer);
    uri_ = link(router, dealer, "tcp");
    echo_.emplace(router);
    return dealer;
  }

  static void expect_echo(const TestSocket& dealer, const std::string& text) {
    dealer.send({text});
    EXPECT_EQ(dealer.recv(), Message{text});
  }

  std::string uri_;
  std::optional<BackloggedEcho> echo_;
};

TEST_F(Stress, ACrowdGetsItsOwnRepliesAndLeavesWithoutDisturbingAnyone) {
  const TestSocket& bystander = start_healthy_pair();
  const TestSocket& router = sockets_.front();
  std::vector<const TestSocket*> crowd(1000);
  for (auto& dealer : crowd) dealer = &open(Dealer);
  // These sends return before there is any connection, so the messages have to wait in their
  // dealers. The text is the dealer's own handle, so a reply that reaches the wrong dealer cannot
  // match.
  for (const auto* dealer : crowd) dealer->send({std::to_string(dealer->handle())});
  for (const auto* dealer : crowd) dealer->start((*dealer)->connect(uri_));
  for (const auto* dealer : crowd)
    ASSERT_EQ(dealer->recv(), Message{std::to_string(dealer->handle())});

  // Nothing waits for these closes, so the bystander's next echo runs among them. After that the
  // router's peers must fall from 1001 to 1.
  for (const auto* dealer : crowd) dealer->start((*dealer)->close());
  expect_echo(bystander, "during");
  router.await_peers(1);
  expect_echo(bystander, "after");
}

TEST_F(Stress, ChurnAtEveryStageOfTheHandshakeDisturbsNoHealthyPeer) {
  const TestSocket& healthy = start_healthy_pair();
  const std::string script = raw::greeting() + raw::ready("DEALER", "id") + raw::frame("half", 1);
  std::minstd_rand random(1);
  std::vector<raw::Peer> stalled;
  for (unsigned long i = 0; i < 2000 * setting("TARNEL_STRESS_SCALE", 1); ++i) {
    raw::Peer peer = raw::Peer::connect(uri_);
    peer.read(64);
    // The + 1 lets the cut fall anywhere from before the first byte to after the last, so a peer
    // may send nothing, everything or any part.
    peer.write(script.substr(0, random() % (script.size() + 1)));
    // i % 4 picks the ending: 0 resets, 1 adds up to 199 random bytes, 2 stays open and silent.
    // The others, including the 2s once 200 are held, are destroyed at the end of the turn. The
    // held ones are i = 2, 6 and so on up to 798.
    if (i % 4 == 0) peer.reset();
    if (i % 4 == 1) {
      std::string garbage(random() % 200, '\0');
      for (char& byte : garbage) byte = static_cast<char>(random());
      peer.try_write(garbage);
    }
    if (i % 4 == 2 && stalled.size() < 200) stalled.push_back(std::move(peer));
    if (i % 20 == 0) expect_echo(healthy, std::to_string(i));
  }
  stalled.clear();
  // What remains is the listener and the healthy connection. A higher count would mean that a dead
  // peer still has its record.
  wait_until([&] { return sockets_.front().record_count() == 2; });
  expect_echo(healthy, "after");
}

TEST_F(Stress, AcceptingPausesWhileDescriptorsAreOutAndThenResumes) {
  const TestSocket& healthy = start_healthy_pair();
  const TestSocket& router = sockets_.front();
  expect_echo(healthy, "before");
  const std::string uri = router.bind(endpoint("ipc"));
  // UBSan's first look at a type needs descriptors of its own, so every path runs once before, to
  // the end of the session's penalty for dying young and of the core's clean-up after it.
  const Logs logs(log::Level::Info);
  const std::size_t records = router.record_count();
  raw::Peer::join(uri, "DEALER").close();
  router.await_event(SocketEvent::Disconnected);
  logs.wait_for("SCA ipc://");
  wait_until([&] { return router.record_count() == records; });
  // The core forgets the record before it detaches the pipe, and serves this only after both.
  router.get(option::TYPE);
  // Made before the limit drops, since no descriptor can be had afterwards. Connecting it later
  // needs no further one on this side.
  raw::Peer peer(::socket(AF_UNIX, SOCK_STREAM, 0));

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit alone goes to 0, because an unprivileged process could not raise the hard one
  // again. Descriptors already open keep working, so the healthy pair can still talk.
  const rlimit none{0, limit.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &none);
  const Instant start = Clock::now();
  peer.connect_to(uri);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(router.await_event(SocketEvent::AcceptFailed).error_msg,
              "Too many open files (os error 24)");
  }
  // Failures from a loop that retried at once would arrive in far less time, so this bound shows
  // that the router pauses between attempts.
  EXPECT_GE(Clock::now() - start, 200ms);
  expect_echo(healthy, "meanwhile");
  ::setrlimit(RLIMIT_NOFILE, &limit);

  // This is the connection that was queued while accepting failed. The peer does not connect a
  // second time.
  peer.handshake("REQ");
  peer.send({"", "resumed"});
  EXPECT_EQ(peer.recv(), (Message{"", "resumed"}));
}

/// Sockets of every type that several tasks use, close and replace at random.
class Playground {
 public:
  Playground(Context context, const std::filesystem::path& folder) : context_(std::move(context)) {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      endpoints_.push_back(ports_.at(i).uri());
      endpoints_.push_back(fmt::format("ipc://{}/{}", folder.string(), i));
      endpoints_.push_back(fmt::format("inproc://{}", i));
    }
  }

  // The seed fixes a player's stream of numbers, but not how the players interleave. The bool
  // carries no news: Pending needs a value to hand over.
  Task<bool> play(unsigned long seed, Instant until) {
    std::mt19937_64 random(seed);
    while (Clock::now() < until) {
      const std::size_t slot = random() % slot_count;
      // The handle is copied and the lock released within this statement, so no lock is held
      // across a co_await, and another player may close the socket while this one uses it.
      const std::optional<Socket> socket = (*slots_.lock()).at(slot);
      if (socket && random() % 25 != 0) {
        co_await use(*socket, random);
      } else {
        co_await replace(slot, random);
      }
    }
    co_return true;
  }

  Task<bool> close_all() {
    const auto sockets = std::exchange(*slots_.lock(), {});
    for (const auto& socket : sockets) {
      // Closing comes before joining, because an unbounded transfer may not end until its socket
      // closes. The players must have finished by now, or replace could fill a slot again.
      if (socket) std::ignore = co_await socket->close();
    }
    for (const async::JoinHandle& call : std::exchange(*unbounded_calls_.lock(), {})) {
      std::ignore = co_await call.join();
    }
    co_return true;
  }

 private:
  static constexpr std::size_t slot_count = 12;

  Task<> replace(std::size_t slot, std::mt19937_64& random) {
    const Socket fresh = must(context_.socket(static_cast<SocketType>(random() % 8)));
    // Others can pick the new socket before the old one is closed and before its options are set,
    // so they also meet sockets that are half configured.
    const auto old = std::exchange((*slots_.lock()).at(slot), fresh);
    if (old) std::ignore = co_await old->close();
    std::ignore = co_await fresh.set_option_raw(option::SUBSCRIBE, "");
    for (const std::int32_t id : {option::LINGER, option::RECONNECT_IVL, option::SNDHWM,
                                  option::SNDTIMEO, option::HEARTBEAT_IVL, option::TCP_CORK}) {
      const auto value = static_cast<std::int32_t>(random() % 20);
      if (random() % 2 == 0) std::ignore = co_await fresh.set_option(id, value);
    }
  }

  Task<> use(Socket socket, std::mt19937_64& random) {
    const std::string& endpoint = endpoints_[random() % endpoints_.size()];
    // Half of the draws, 6 to 11, are transfers with a time limit. Results are ignored throughout,
    // since a closed socket or an endpoint that nobody bound is part of the game.
    switch (random() % 12) {
      case 0:
        std::ignore = co_await socket.bind(endpoint);
        break;
      case 1:
      case 2:
        std::ignore = co_await socket.connect(endpoint);
        break;
      case 3:
        std::ignore = co_await socket.disconnect(endpoint);
        break;
      case 4:
        std::ignore = co_await socket.unbind(endpoint);
        break;
      case 5:
        start_unbounded(transfer(socket, random()));
        break;
      default:
        std::ignore = co_await async::timeout(1ms, transfer(socket, random()));
    }
  }

  /// Nothing but the socket's close may be there to end this call.
  void start_unbounded(Task<> call) {
    auto calls = unbounded_calls_.lock();
    // Dropping the finished handles here keeps the list from growing for the whole run.
    std::erase_if(*calls, std::mem_fn(&async::JoinHandle::is_finished));
    calls->push_back(async::Executor::next().spawn(std::move(call)));
  }

  // One number decides everything: % 7 the size, % 4 the operation, / 4 % 2 the frame. So 28 sends
  // a 100,000-byte body alone as a last frame, while 8 sends the first frame, marked as having
  // more, and leaves the message unfinished.
  static Task<> transfer(Socket socket, std::uint64_t choice) {
    Frames frames = to_frames(numbered(1, choice % 7 == 0 ? 100'000 : 10));
    if (choice % 4 == 0) std::ignore = co_await socket.isocket->send(frames.at(choice / 4 % 2));
    if (choice % 4 == 1) std::ignore = co_await socket.send_multipart(std::move(frames));
    if (choice % 4 == 2) std::ignore = co_await socket.isocket->recv();
    if (choice % 4 != 3) co_return;
    auto received = co_await socket.recv_multipart();
    if (received) std::ignore = co_await socket.send_multipart(std::move(*received));
  }

  Context context_;
  std::array<raw::ReservedPort, 2> ports_;
  std::vector<std::string> endpoints_;
  Guarded<std::array<std::optional<Socket>, slot_count>> slots_;
  Guarded<std::vector<async::JoinHandle>> unbounded_calls_;
};

// A file stands for the pipe that a sanitizer holds for a moment on another thread.
TEST(LeftBehind, IsCountedInSocketsAndNotInDescriptorsThatComeAndGo) {
  // Open during the first count and closed before the second, so a count of all descriptors would
  // give two different sets.
  std::optional<std::ifstream> passing(std::in_place, "/dev/null");
  ASSERT_TRUE(passing->is_open());
  const std::set<std::string> sockets = open_sockets();
  passing.reset();
  EXPECT_EQ(open_sockets(), sockets);

  const raw::Peer left(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_EQ(open_sockets().size(), sockets.size() + 1);
}

// Leaked memory is for the AddressSanitizer build to find.
TEST_F(Stress, RandomLifecyclesLeaveNothingBehind) {
  const unsigned long seed = setting("TARNEL_SEED", std::random_device()());
  fmt::print("TARNEL_SEED={}\n", seed);
  // Without the flush, a crash could lose the seed in stdout's buffer, and with it the means to
  // repeat the run.
  std::fflush(stdout);
  Playground playground(context_, folder_);
  const std::set<std::string> sockets = open_sockets();

  const Instant until = Clock::now() + (2s * setting("TARNEL_STRESS_SCALE", 1));
  std::vector<Pending<bool>> players;
  players.reserve(6);
  for (unsigned long i = 0; i < 6; ++i)
    players.emplace_back(runtime_, playground.play(seed + i, until));
  // Sleeping first leaves the 60 seconds of get for the players' last turns. At a scale of 40 the
  // run alone takes 80.
  std::this_thread::sleep_until(until);
  for (auto& player : players) player.get();

  Pending(runtime_, playground.close_all()).get();
  await_no_actors();
  std::set<std::string> open;
  // The condition stores each result in `open`, so that a failure prints the last set seen.
  EXPECT_NO_THROW(wait_until([&] { return (open = open_sockets()) == sockets; }))
      << fmt::format("sockets open: {}, at the start: {}", open, sockets);
  EXPECT_NO_THROW(wait_until([&] { return context_.event_bus().receiver_count() == 0; }))
      << context_.event_bus().receiver_count() << " event bus receivers";
  // Binding to ipc endpoints creates files in this folder, and closing must have removed them.
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

}  // namespace
}  // namespace tarnel::test
