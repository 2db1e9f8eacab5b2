// Listeners, connecters and reconnection.

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fstream>

#include "socket/core/socket_core.hpp"
#include "support/harness.hpp"
#include "transport/tcp.hpp"

namespace tarnel::test {
namespace {

using enum SocketType;
namespace fs = std::filesystem;

std::string port_of(const std::string& uri) { return uri.substr(uri.rfind(':')); }

/// Connecters, sessions and listeners: every actor but the cores of the open sockets.
void await_children(const Context& context, std::size_t cores, std::size_t children) {
  // Waits for an exact count, so it serves for actors that have yet to start as well as for those
  // that have yet to stop.
  wait_until([&] { return context.wait_group().count() == cores + children; });
}

using Tcp = SocketTest;

TEST_F(Tcp, ABadAddressIsAnErrorAndNeverAnotherAddress) {
  const auto& socket = open(Pull);
  for (const std::string& address :
       {"*:5555"s, ":5555"s, "127.0.0.1"s, "127.0.0.1:"s, "127.0.0.1:65536"s, "127.0.0.1:http"s,
        "127.0.0.1:-1"s, "127.0.0.1:80x"s, "127.0.0.1\0x:0"s, "127.0.0.1:0\0"s, "::1:0"s}) {
    const auto bound = socket.run(socket->bind("tcp://" + address));
    EXPECT_THAT(outcome(bound),
                testing::StartsWith("DnsResolutionFailed(\"Failed to resolve listener"));
    socket.connect("tcp://" + address);
    // One failed connect is announced twice. Both events are taken here, or the second would be
    // mistaken for the next address's failure.
    for (const char* reporter : {"connecter", "core"}) {
      EXPECT_THAT(socket.await_event(SocketEvent::ConnectFailed).error_msg,
                  testing::StartsWith("DNS resolution failed: Failed to resolve '" + address))
          << reporter;
    }
  }
  await_children(context_, 1, 0);
}

TEST_F(Tcp, APortInUseIsRefusedUnderTheNameTheUserGave) {
  const auto& first = open(Pull);
  const auto& second = open(Pull);
  const std::string uri = first.bind("tcp://127.0.0.1:0");
  EXPECT_EQ(first.next_event().endpoint, uri);
  EXPECT_EQ(first.run(first->bind(uri)), fail(ZmqError::AddrInUse, uri));
  const std::string alias = "tcp://127.1" + port_of(uri);
  EXPECT_EQ(second.run(second->bind(alias)), fail(ZmqError::AddrInUse, alias));
}

TEST_F(Tcp, AnIpv6ListenerServesBothFamiliesAndHostNames) {
  const auto& pull = open(Pull);
  // A trial bind, on a port of its own, that only finds out whether the test can run.
  if (!pull.run(pull->bind("tcp://[::1]:0"))) GTEST_SKIP() << "this machine has no IPv6 loopback";
  const std::string uri = pull.bind("tcp://[::]:0");
  EXPECT_THAT(uri, testing::StartsWith("tcp://[::]:"));
  for (const std::string host : {"[::1]", "127.0.0.1", "localhost"}) {
    const auto& push = open(Push);
    push.connect("tcp://" + host + port_of(uri));
    push.send({host});
    EXPECT_EQ(pull.recv(), Message{host});
  }
}

TEST_F(Tcp, AKeepAliveValueOfZeroLeavesTheSystemsDefault) {
  const async::Stream stream(*async::Fd::adopt(::socket(AF_INET, SOCK_STREAM, 0)));
  const auto read = [&](int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    ::getsockopt(stream.fd().get(), level, name, &value, &size);
    return value;
  };
  // Read before any option is applied, because the default is a setting of the machine and not a
  // constant.
  const int default_count = read(IPPROTO_TCP, TCP_KEEPCNT);
  must(apply_tcp_socket_options(stream, {}));
  EXPECT_EQ(read(SOL_SOCKET, SO_KEEPALIVE), 0);
  must(apply_tcp_socket_options(stream, {0, 77s, 0s, true}));
  EXPECT_EQ(read(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPIDLE), 77);
  EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPCNT), default_count);
  EXPECT_EQ(read(IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(Tcp, AReusedAddressIsANewConnection) {
  const auto& rep = open(Rep);
  const raw::Listener listener;
  rep.connect(listener.uri());
  const raw::Peer old_peer = listener.admit("REQ");
  old_peer.write(raw::message({"", "old question"}) + raw::command("\x04PING\0\0"s));
  // Waits for the answer to the PING. It was sent behind the question, so the question has been
  // read by the time the second connection starts.
  old_peer.read_frame();

  rep.connect(listener.uri());
  const raw::Peer new_peer = listener.admit("REQ");
  new_peer.send({"", "new question"});
  // Returns only once the old connection has ended, and the empty result shows that nothing more
  // was sent on it.
  EXPECT_EQ(old_peer.read_to_end(), "");
  EXPECT_EQ(rep.await_event(SocketEvent::Disconnected).endpoint, listener.uri());

  EXPECT_EQ(rep.recv(), Message{"old question"});
  // The old question is still delivered, but its connection is gone. The answer must fail here and
  // not reach the new peer, and the failure must leave the socket able to receive again.
  EXPECT_EQ(outcome(rep.try_send({"old answer"})),
            R"(HostUnreachable("Peer disconnected before reply could be sent"))");
  EXPECT_EQ(rep.recv(), Message{"new question"});
  rep.send({"new answer"});
  EXPECT_EQ(new_peer.recv(), (Message{"", "new answer"}));
}

TEST_F(Tcp, OneOriginMayBeConnectedToTwoListeners) {
  const auto& pull = open(Pull);
  const raw::ReservedPort origin;
  std::vector<raw::Peer> peers;
  for (int i = 0; i < 2; ++i) {
    // Both connections come from the same address and port and differ only in the listener they
    // reach, so the peer's address alone cannot tell them apart.
    peers.push_back(raw::Peer::connect(pull.bind(endpoint("tcp")), origin.uri()));
    peers.back().handshake("PUSH");
  }
  pull.await_peers(2);
  for (const raw::Peer& peer : peers) {
    peer.send({"alive"});
    EXPECT_EQ(pull.recv(), Message{"alive"});
  }
}

TEST_F(Tcp, AClientCanTakeOverTheAddressItIsConnectedTo) {
  const auto& owner = open(Pull);
  const auto& client = open(Push);
  const std::string uri = link(owner, client, "tcp");
  must(owner.run(owner->unbind(uri)));
  // The URI now names a listener and a live connection of the same socket. The bind must not
  // displace the connection, and the disconnect below must find it.
  client.bind(uri);
  client.send({"still connected"});
  EXPECT_EQ(owner.recv(), Message{"still connected"});
  must(client.run(client->disconnect(uri)));
  owner.await_peers(0);
}

TEST_F(Tcp, ASocketCanConnectToItsOwnListener) {
  const auto& dealer = open(Dealer);
  const std::string uri = dealer.bind(endpoint("tcp"));
  dealer.connect(uri);
  dealer.send({"to myself"});
  EXPECT_EQ(dealer.recv(), Message{"to myself"});
  // The unbind has to find the listener although a connection of this socket goes by the same URI.
  EXPECT_EQ(outcome(dealer.run(dealer->unbind(uri))), "ok");
}

TEST_F(Tcp, AnAcceptedConnectionIsNeverRedialled) {
  const auto& pull = open(Pull).set(option::RECONNECT_IVL, 1);
  const std::string uri = pull.bind(endpoint("tcp"));
  raw::Peer peer = raw::Peer::join(uri, "PUSH");
  must(pull.run(pull->unbind(uri)));
  peer.send({"outlives the listener"});
  EXPECT_EQ(pull.recv(), Message{"outlives the listener"});
  peer.close();
  pull.await_peers(0);
  // An entry here would mean that a redial is planned for a connection the socket did not start
  // itself.
  EXPECT_TRUE(pull->core()->core_state.read()->reconnect_states.empty());
}

/// Publishes every event before the core on `home`, which runs on the same worker, can take one.
Task<> publish_at_once(Context context, std::vector<SystemEvent> events) {
  // There is no co_await in the loop, so the worker cannot switch to the core between two events.
  // The parameters are taken by value, so the coroutine keeps its own copies however late it runs.
  for (const SystemEvent& event : events) context.event_bus().publish(event);
  co_return;
}

TEST_F(Tcp, FailuresThatPileUpForOneAddressStartOneConnecter) {
  const raw::Listener listener;
  const auto& push = open(Push).set(option::RECONNECT_IVL, 1);
  const Logs logs;
  const ConnectionAttemptFailed failure{push.handle(), listener.uri(),
                                        ZmqError(ZmqError::ConnectionRefused, listener.uri())};
  push->core()->home.spawn(publish_at_once(context_, std::vector<SystemEvent>(4, failure)));
  // The interval of 1 ms doubles with each of the four failures: 1, 2, 4, 8.
  logs.wait_for("attempt=4 next_attempt_in=8ms");
  logs.wait_for("Backoff timer expired. Respawning connecter.");
  // Served after the tick that started the connecters.
  push.get(option::TYPE);
  EXPECT_EQ(logs.count("Spawning/Respawning connecter task"), 1);
  const raw::Peer peer = listener.admit("PULL");
  push.send({"one connection"});
  EXPECT_EQ(peer.recv(), Message{"one connection"});
}

using Ipc = SocketTest;

TEST_F(Ipc, ABindDeletesNoData) {
  const auto& socket = open(Pull);
  std::ofstream(folder_ / "data") << "precious";
  std::ofstream(folder_ / "empty").flush();
  fs::create_directory(folder_ / "folder");
  // The link leads to the empty file, which a bind may replace. Following it would make the link
  // look replaceable too.
  fs::create_symlink(folder_ / "empty", folder_ / "link");
  for (const char* name : {"data", "folder", "link"}) {
    const std::string uri = "ipc://" + (folder_ / name).string();
    EXPECT_EQ(socket.run(socket->bind(uri)), fail(ZmqError::AddrInUse, uri));
  }
  EXPECT_EQ(fs::file_size(folder_ / "data"), 8);
  EXPECT_TRUE(fs::is_symlink(folder_ / "link"));

  // An empty regular file, unlike the three above, gives way to the socket, and closing the socket
  // removes the path again.
  socket.bind("ipc://" + (folder_ / "empty").string());
  EXPECT_TRUE(fs::is_socket(folder_ / "empty"));
  socket.close();
  EXPECT_FALSE(fs::exists(folder_ / "empty"));
}

TEST_F(Ipc, AListenerWhosePathWasTakenOverLeavesTheNewFile) {
  const auto& old_owner = open(Pull);
  const auto& new_owner = open(Pull);
  // The inner bind runs first, so the second socket takes the path while the first still listens
  // on it. When the old owner closes, it must not delete the file that is now the new owner's.
  const std::string uri = new_owner.bind(old_owner.bind(endpoint("ipc")));
  old_owner.close();
  raw::Peer::join(uri, "PUSH").send({"to the new owner"});
  EXPECT_EQ(new_owner.recv(), Message{"to the new owner"});
}

TEST_F(Ipc, EachOfTwoConnectionsToOnePathIsMadeAgain) {
  const raw::Listener listener(endpoint("ipc"));
  const auto& push = open(Push).set(option::RECONNECT_IVL, 1);
  push.connect(listener.uri());
  push.connect(listener.uri());
  for (int round = 0; round < 3; ++round) {
    // Both peers close at the end of the round. The next round gets its two only if both
    // connections are made again; a single reconnection for the shared path would leave the second
    // admit to time out.
    const std::array peers{listener.admit("PULL"), listener.admit("PULL")};
    push.await_peers(2);
  }
}

TEST_F(Ipc, APathInASymlinkLoopIsRefusedAsALoop) {
  // The link points to itself, so no path below it can ever be resolved.
  fs::create_directory_symlink(folder_ / "loop", folder_ / "loop");
  const auto& socket = open(Pull);
  const std::string text =
      "I/O error: filesystem loop or indirection limit (e.g. symlink loop) - Too many levels of "
      "symbolic links (os error 40)";
  EXPECT_EQ(to_string(socket.run(socket->bind("ipc://" + (folder_ / "loop/x").string())).error()),
            text);
  EXPECT_EQ(socket.await_event(SocketEvent::BindFailed).error_msg, text);
}

TEST_F(Ipc, APathThatCannotBeUsedIsAnError) {
  const auto& socket = open(Pull);
  // With 200 more characters the path cannot fit into a Unix socket address, which holds 108 bytes
  // on Linux.
  const std::string too_long = endpoint("ipc") + std::string(200, 'x');
  EXPECT_EQ(socket.run(socket->bind(too_long)).error().kind(), IoErrorKind::InvalidInput);
  // The parent of x does not exist, hence NotFound.
  EXPECT_EQ(socket.run(socket->bind(endpoint("ipc") + "/x")).error().kind(), IoErrorKind::NotFound);
  socket.connect(too_long);
  socket.await_event(SocketEvent::ConnectFailed);
  EXPECT_TRUE(fs::is_empty(folder_));
}

// The parameter is the transport, so each test runs once over TCP and once over IPC. A test may
// connect first and bind a listener to the same address later.
class Connecting : public TransportTest {
 protected:
  /// Nothing listens here until the test says so.
  const std::string& address() {
    // Made on first use and then kept, so every call within a test gives the same address.
    if (address_.empty()) address_ = GetParam() == "tcp"s ? port_.uri() : endpoint("ipc");
    return address_;
  }

  /// The same address as a user might write it.
  std::string alias() {
    // Over TCP this differs from address() in its text but reaches the same port, which shows
    // whether a connection is found by the name the user gave. A path has no second spelling here.
    return GetParam() == "tcp"s ? "tcp://localhost" + port_of(address()) : address();
  }

 private:
  // Stays bound for the whole test, even after a listener has taken the port.
  raw::ReservedPort port_;
  std::string address_;
};

INSTANTIATE_TEST_SUITE_P(Streams, Connecting, testing::Values("tcp", "ipc"), TransportTest::name);

TEST_P(Connecting, RetriesWithADelayThatDoublesUpToTheCap) {
  const auto& push = open(Push).set(option::RECONNECT_IVL, 100).set(option::RECONNECT_IVL_MAX, 400);
  const Instant start = Clock::now();
  push.connect(address());
  EXPECT_EQ(push.next_event().kind, SocketEvent::ConnectDelayed);
  // Each retry is announced once the attempt before it has failed, so the announcements are as far
  // apart as the attempts. None comes sooner than the waits announced before it add up to. One may
  // come later than its wait by an attempt and this thread's lateness, which half the wait allows.
  Duration announced = 0s;
  Duration last_wait = 0s;
  Instant last = start;
  // The wait doubles from 100 ms; the fourth would be 800 ms and is held at the cap of 400.
  for (const Duration interval : {100ms, 200ms, 400ms, 400ms, 400ms}) {
    EXPECT_EQ(push.next_event().interval, interval);
    const Instant now = Clock::now();
    EXPECT_GE(now - start, announced);
    // The first announcement follows no wait and so has no upper bound. After the wait of 100 ms
    // the next must come within 150 ms, after one of 400 ms within 600.
    if (last_wait > 0s) EXPECT_LT(now - last, last_wait * 3 / 2);
    announced += interval;
    last_wait = interval;
    last = now;
  }
  // The address starts to listen only now, so it is a later retry that gets through.
  const raw::Listener listener(address());
  const raw::Peer peer = listener.admit("PULL");
  push.send({"at last"});
  EXPECT_EQ(peer.recv(), Message{"at last"});
}

TEST_P(Connecting, ALostConnectionWaitsLongerAfterEachFailureUpToTheCap) {
  const Logs logs(log::Level::Info);
  const raw::Listener listener(address());
  const auto& push = open(Push).set(option::RECONNECT_IVL, 200).set(option::RECONNECT_IVL_MAX, 500);
  push.connect(address());
  // Each of these sessions has begun its greeting when its connection ends. The next connection
  // comes no sooner than the delay after that end, and the first of the core's 100 ms ticks that
  // finds the delay over starts it: the bound gives a tick and half the delay.
  raw::Peer connection = listener.accept();
  Instant accepted = Clock::now();
  // 200 doubles to 400, and the 800 that would follow is held at the cap of 500.
  for (const Duration delay : {200ms, 400ms, 500ms, 500ms}) {
    // Ten bytes show that the session has begun its greeting. The reset then ends it short of a
    // handshake, which would have set the backoff back to its start.
    connection.read(10);
    connection.reset();
    connection = listener.accept();
    const Duration apart = Clock::now() - accepted;
    // Advances to the instant measured above; a second look at the clock would lose the time in
    // between.
    accepted += apart;
    EXPECT_GE(apart, delay);
    // A delay of 200 ms must be over within 400 ms, one of 500 ms within 850.
    EXPECT_LT(apart, delay * 3 / 2 + 100ms);
  }
  connection.handshake("PULL");
  push.send({"at last"});
  EXPECT_EQ(connection.recv(), Message{"at last"});

  const std::string scheduled = "Session stopped. Scheduled for reconnect via passive backoff.";
  EXPECT_EQ(logs.count(scheduled), 4);
  for (const char* backoff :
       {"attempt=1 next_attempt_in=200ms", "attempt=2 next_attempt_in=400ms",
        "attempt=3 next_attempt_in=500ms", "attempt=4 next_attempt_in=500ms"}) {
    EXPECT_EQ(logs.count(scheduled + " handle=" + std::to_string(push.handle()) +
                         " uri=" + address() + " " + backoff),
              1);
  }
}

TEST_P(Connecting, OnlyANewListenerCutsTheWaitShort) {
  // An hour in milliseconds, so no retry in this test can come from the timer.
  const auto& push = open(Push).set(option::RECONNECT_IVL, 3'600'000);
  const Logs logs;
  push.connect(address());
  // From here on the first attempt has failed and the long wait is running.
  push.await_event(SocketEvent::ConnectRetried);
  // These sockets come and go without listening, so they must not set off a second attempt.
  for (int i = 0; i < 300; ++i) open(Pull).close();
  EXPECT_EQ(logs.count("connect attempt #2"), 0);

  const auto& pull = open(Pull);
  pull.bind(address());
  push.send({"without the hour's wait"});
  EXPECT_EQ(pull.recv(), Message{"without the hour's wait"});
}

TEST_P(Connecting, DisconnectAndEveryKindOfShutdownStopTheTrying) {
  const auto& disconnected = open(Push);
  disconnected.connect(address());
  must(disconnected.run(disconnected->disconnect(address())));
  // The connecter must go while its socket stays open. The count covers the whole context, so this
  // comes before other sockets are opened.
  await_children(context_, 1, 0);
  disconnected.close();

  // Repeated because a close can meet the connecter at a different stage each time.
  for (int i = 0; i < 50; ++i) {
    const auto& closed = open(Push);
    closed.connect(address());
    closed.close();
  }
  const auto& failed = open(Push);
  failed.connect(address());
  // This socket is not closed by the test. The event carries a null pointer and an empty
  // descriptor, and await_no_actors passes only once the core and its connecter are gone as well.
  context_.event_bus().publish(
      NewConnectionEstablished{failed.handle(), "", "", nullptr, ViaUringFd(), {}, {}});
  await_no_actors();
}

TEST_P(Connecting, DisconnectCancelsAScheduledReconnection) {
  const raw::Listener listener(address());
  const auto& push = open(Push).set(option::RECONNECT_IVL, 3'600'000);
  const auto scheduled = [&] { return push->core()->core_state.read()->reconnect_states.size(); };
  push.connect(alias());
  // The peer is a temporary, so the connection closes at the end of this statement and a
  // reconnection becomes due in an hour.
  listener.admit("PULL");
  wait_until([&] { return scheduled() == 1; });
  must(push.run(push->disconnect(alias())));
  // Checked without waiting: the entry must be gone by the time disconnect has answered.
  EXPECT_EQ(scheduled(), 0);
}

TEST_P(Connecting, DisconnectRightAfterConnectLeavesNoConnection) {
  const auto& pull = open(Pull);
  pull.bind(address());
  const auto& push = open(Push);
  for (int i = 0; i < 100; ++i) {
    push.connect(address());
    // How far the connect has come varies from round to round, so the result is ignored and only
    // the final count matters.
    std::ignore = push.run(push->disconnect(address()));
  }
  // A connection that outlived its disconnect would add its sessions, and the count would not
  // settle at these four.
  await_children(context_, 2, 2);
}

TEST_P(Connecting, AConnectionThatDiesAtAnyStageIsMadeAgainAndStillKnownByItsName) {
  const Logs logs;
  const raw::Listener listener(address());
  const auto& push = open(Push).set(option::RECONNECT_IVL, 1);
  push.connect(alias());
  // Each of these peers is a temporary that dies at a later stage: before any greeting is sent,
  // after a greeting with another mechanism, and twice after a full handshake.
  listener.accept().reset();
  listener.accept().write(raw::greeting("CURVE"));
  listener.admit("PULL");
  listener.admit("PULL");
  const raw::Peer peer = listener.admit("PULL");
  // Waits for all three good handshakes to be attached, so the message cannot go to one of the
  // connections that have already died.
  logs.wait_for("PUSH attaching connection", 3);
  push.send({"resumed"});
  EXPECT_EQ(peer.recv(), Message{"resumed"});
  // Each good handshake has reset the backoff.
  EXPECT_EQ(logs.count("uri=" + address() + " attempt=1 next_attempt_in=1ms"), 3);

  must(push.run(push->disconnect(alias())));
  EXPECT_EQ(peer.read_to_end(), "");
  await_children(context_, 1, 0);
  push.await_peers(0);
  EXPECT_TRUE(push->core()->core_state.read()->reconnect_states.empty());
}

TEST_P(Connecting, TheConnectionLimitHoldsTheNextPeerBack) {
  const auto& pull = open(Pull).set(option::MAX_CONNECTIONS, 1);
  pull.bind(address());
  raw::Peer first = raw::Peer::join(address(), "PUSH");
  // The system completes this connect from the listener's backlog, so it succeeds although the one
  // allowed connection is taken.
  raw::Peer second = raw::Peer::connect(address());
  first.send({"first"});
  EXPECT_EQ(pull.recv(), Message{"first"});
  // Not even a greeting has come, so the second peer is held back and not refused.
  EXPECT_FALSE(second.is_readable());
  first.close();
  // Passes only if closing the first peer has freed its place for this one.
  second.handshake("PUSH");
}

}  // namespace
}  // namespace tarnel::test
