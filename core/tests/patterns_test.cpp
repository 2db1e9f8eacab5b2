/*
 * Runs sockets of the various patterns against one another and against raw peers that write the
 * wire bytes themselves, then checks the frames, outcomes and log lines that result. A test opens
 * sockets through its fixture, links them or attaches raw peers, and drives both ends from the
 * test body. Where a socket gives no direct sign that it has acted, a PING round trip, a socket
 * event or an awaited log line marks the moment. A log capture therefore has to exist before the
 * action whose lines it awaits. Parameterised suites repeat one exchange over several transports,
 * closing orders or ways of leaving.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "socket/core/socket_core.hpp"
#include "socket/patterns/trie.hpp"
#include "support/harness.hpp"

namespace tarnel::test {
namespace {

using enum SocketType;

// The command's name goes after its length, 4, and two zero bytes follow it. The s suffix matters:
// a plain C string would end at the first of those zeros.
const std::string ping = raw::command("\x04PING\0\0"s);

/// Returns once the socket has handled everything that the peer has sent.
void sync(const raw::Peer& peer) {
  // The answer comes back on the stream that carried the earlier bytes, so it shows that the
  // session got past them. It must also be the next frame the peer reads, so a caller first reads
  // what the socket has already sent to this peer.
  peer.write(ping);
  EXPECT_EQ(peer.read_frame().body, "\x04PONG");
}

/// Stands for the client's identity as the server sees it, and the server's as the client does.
const std::string client_id = "client";
const std::string server_id = "server";

// One row of the exchange table. A row without a reply is a one-way pattern. The in-process
// expectations copy those of the other transports unless a row gives its own.
struct Pair {
  SocketType client;
  SocketType server;
  Message request;
  Message request_received;
  Message reply{};
  Message reply_received{};
  /// In-process, a ROUTER puts the identity and a delimiter on the pipe for every kind of peer.
  Message request_received_inproc = request_received;
  Message reply_received_inproc = reply_received;
};

// Takes the transport as its parameter, so a test of this fixture runs over tcp, ipc and inproc.
class Pairs : public TransportTest {
 protected:
  void exchange(const Pair& pair) {
    const auto& client = open(pair.client).set(option::ROUTING_ID, client_id);
    const auto& server = open(pair.server).set(option::ROUTING_ID, server_id);
    // A subscription matches by prefix of the first frame, so "q" lets the table's "query"
    // through. It is set before the link, so the PUB learns of it as the connection comes up.
    if (pair.server == Sub) server.set(option::SUBSCRIBE, "q");
    // With a std::string on one side this compares text and not pointers.
    const bool is_inproc = GetParam() == "inproc"s;
    // An in-process connect takes the next two ids for its pipes, which name the placeholders.
    const Handle last_id = context_.next_handle();
    link(server, client, GetParam());
    // Swaps the two routing ids for the placeholders that an in-process ROUTER uses. If last_id is
    // 7, "client" becomes "pipe:8" and "server" becomes "pipe:9". Messages to be sent need it as
    // well as expected ones, since a ROUTER is addressed by the same names. Over tcp and ipc the
    // message stays as it is.
    const auto as_seen = [&](Message message) {
      for (std::string& frame : message) {
        if (is_inproc && frame == client_id) frame = fmt::format("pipe:{}", last_id + 1);
        if (is_inproc && frame == server_id) frame = fmt::format("pipe:{}", last_id + 2);
      }
      return message;
    };

    // A REQ refuses a message handed over whole with UnsupportedFeature, so its request goes frame
    // by frame.
    pair.client == Req ? client.send_frames(pair.request) : client.send(as_seen(pair.request));
    EXPECT_EQ(server.recv(),
              as_seen(is_inproc ? pair.request_received_inproc : pair.request_received));
    if (pair.reply.empty()) return;
    server.send(as_seen(pair.reply));
    EXPECT_EQ(client.recv(), as_seen(is_inproc ? pair.reply_received_inproc : pair.reply_received));
  }
};

INSTANTIATE_TEST_SUITE_P(Patterns, Pairs, testing::Values("tcp", "ipc", "inproc"),
                         TransportTest::name);

TEST_P(Pairs, ExchangeTheseFrames) {
  const std::string& c = client_id;
  const std::string& s = server_id;
  // The columns follow the members of Pair. In the REQ to ROUTER row the client gets {"a"} over a
  // network transport, but the identity, a delimiter and "a" in-process. In the ROUTER to ROUTER
  // row the in-process request {s, "q"} arrives as {c, s, "", "q"}: the receiver puts the sender's
  // identity before the envelope that the sender wrote.
  const std::vector<Pair> pairs{
      {Req, Rep, {"q"}, {"q"}, {"a", "b"}, {"a", "b"}},
      {Dealer, Router, {"q", "r"}, {c, "q", "r"}, {c, "a"}, {"a"}},
      {Req, Router, {"q"}, {c, "q"}, {c, "a"}, {"a"}, {c, "q"}, {c, "", "a"}},
      {Dealer, Rep, {"q", "r"}, {"q", "r"}, {"a"}, {"a"}},
      {Dealer, Dealer, {"q", ""}, {"q", ""}, {"", "a"}, {"", "a"}},
      {Router, Router, {s, "q"}, {c, "q"}, {c, "a"}, {s, "a"}, {c, s, "", "q"}, {s, c, "", "a"}},
      {Pub, Sub, {"query", "r"}, {"query", "r"}},
      {Push, Pull, {"", "q", ""}, {"", "q", ""}},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(debug(pair.client) + " to " + debug(pair.server));
    exchange(pair);
  }
}

// A program that does nothing wrong hears of nothing wrong. Each life binds, connects, sends five
// messages each way that the pair can, reads them all and closes one end and then the other. Its
// only warnings may be of churn, since no connection lives for a second.

struct Life {
  SocketType binding;
  SocketType connecting;
  std::string transport;
  bool binding_closes_first;
};

// Its text serves as the test's name too, where googletest takes letters, digits and underscores,
// so underscores join the parts.
void PrintTo(const Life& life, std::ostream* out) {
  *out << fmt::format("{}{}_{}_{}EndClosesFirst", debug(life.binding), debug(life.connecting),
                      life.transport, life.binding_closes_first ? "Binding" : "Connecting");
}

// Four pairs over three transports with two closing orders give 24 lives.
std::vector<Life> lives() {
  constexpr std::array<std::pair<SocketType, SocketType>, 4> pairs{
      {{Pull, Push}, {Router, Dealer}, {Rep, Req}, {Pub, Sub}}};
  std::vector<Life> all;
  for (const auto& [binding, connecting] : pairs) {
    for (const std::string transport : {"tcp", "ipc", "inproc"}) {
      for (const bool binding_closes_first : {false, true}) {
        all.push_back({binding, connecting, transport, binding_closes_first});
      }
    }
  }
  return all;
}

// Keeps one exchange for each pair in lives(), chosen by the type of the binding end. The helpers
// return void because ASSERT_EQ and FAIL leave a function by a plain return.
class Lives : public SocketTest, public testing::WithParamInterface<Life> {
 protected:
  static constexpr int count = 5;

  /// `type` is the binding end's.
  static void exchange(SocketType type, const TestSocket& binding, const TestSocket& connecting) {
    // A pair added to lives() needs a case here. Without one the test fails instead of passing
    // with nothing exchanged.
    switch (type) {
      case Pull:
        return push_to(connecting, binding);
      case Router:
        return deal_with(binding, connecting);
      case Rep:
        return ask(binding, connecting);
      case Pub:
        return publish_to(binding, connecting);
      default:
        FAIL() << "no exchange for " << debug(type);
    }
  }

  // Holds the connections weakly, so the list itself does not keep one alive and the test can see
  // later whether something else does. It reads the socket's endpoint table, so it is taken while
  // the socket is still open.
  static std::vector<std::weak_ptr<ISocketConnection>> connections_of(const TestSocket& socket) {
    std::vector<std::weak_ptr<ISocketConnection>> connections;
    for (const auto& [key, record] : socket->core()->core_state.read()->endpoints) {
      connections.push_back(record.connection_iface);
    }
    return connections;
  }

 private:
  // Sends everything before it reads anything. That cannot stall, since five messages are far
  // fewer than a receive queue holds by default, which is 256.
  static void push_to(const TestSocket& push, const TestSocket& pull) {
    must(push.run(send_numbered(push.socket(), count, 8)));
    must(pull.run(expect_numbered(pull.socket(), count, 8)));
  }

  static void deal_with(const TestSocket& router, const TestSocket& dealer) {
    must(dealer.run(send_numbered(dealer.socket(), count, 8)));
    for (int i = 0; i < count; ++i) {
      // The first frame is the sender's identity, so the comparison starts at the second. The
      // message is sent back unchanged because that same identity routes it to the DEALER.
      const Message received = router.recv();
      ASSERT_EQ(Message(received.begin() + 1, received.end()), numbered(i, 8));
      router.send(received);
    }
    must(dealer.run(expect_numbered(dealer.socket(), count, 8)));
  }

  /// A request is one frame.
  static void ask(const TestSocket& rep, const TestSocket& req) {
    // The two ends take strict turns, so a round has to be complete before the next request may go
    // out.
    for (int i = 0; i < count; ++i) {
      const Message request{std::to_string(i)};
      req.send_frames(request);
      ASSERT_EQ(rep.recv(), request);
      rep.send(numbered(i, 8));
      ASSERT_EQ(req.recv(), numbered(i, 8));
    }
  }

  /// Probes until the subscription has reached the PUB; a probe may still arrive after that.
  static void publish_to(const TestSocket& pub, const TestSocket& sub) {
    const Message probe{"probe"};
    // A PUB drops what no subscriber has asked for, so numbered messages sent straight after the
    // link could be lost. Once one probe has come through, the PUB knows of the subscription.
    wait_until([&] {
      pub.send(probe);
      return sub.recv_now() == "ok";
    });
    must(pub.run(send_numbered(pub.socket(), count, 8)));
    // Several probes may have been sent before the first was read. They lie ahead of the numbered
    // messages, and the inner loop skips them.
    for (int i = 0; i < count; ++i) {
      Message received = sub.recv();
      while (received == probe) received = sub.recv();
      ASSERT_EQ(received, numbered(i, 8));
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Patterns, Lives, testing::ValuesIn(lives()), printed_name<Life>);

TEST_P(Lives, WarnOfNothingButChurnAndLeaveNoConnectionBehind) {
  const Life& life = GetParam();
  // The capture begins before the sockets open, so warnings from opening and linking count too.
  const Logs logs(log::Level::Warn);
  const auto& binding = open(life.binding);
  const auto& connecting = open(life.connecting);
  // A SUB without a subscription receives nothing; the empty topic is a prefix of every message.
  if (life.connecting == Sub) connecting.set(option::SUBSCRIBE, "");
  link(binding, connecting, life.transport);
  exchange(life.binding, binding, connecting);
  // Taken before either close, while both endpoint tables still list their connections.
  auto connections = connections_of(binding);
  std::ranges::move(connections_of(connecting), std::back_inserter(connections));
  (life.binding_closes_first ? binding : connecting).close();
  (life.binding_closes_first ? connecting : binding).close();
  // Actors may log while they stop, so the lines are read once none is left.
  await_no_actors();

  std::vector<std::string> warnings = logs.lines();
  std::erase_if(warnings, [](const std::string& line) {
    return line.contains("Session died too quickly (churn detected)");
  });
  EXPECT_THAT(warnings, testing::IsEmpty());
  // A connection that can still be locked here has an owner that outlived both sockets, such as a
  // cycle of shared pointers.
  EXPECT_EQ(std::ranges::count_if(connections, [](const auto& held) { return !held.expired(); }),
            0);
}

using Faults = SocketTest;

// Provokes one fault after another under a single capture and waits for the exact words of each
// warning. The counts given to wait_for are totals since the capture began, so the second session
// to stop is awaited as number 2.
TEST_F(Faults, AreStillWarnedOfInTheSameWords) {
  const Logs logs(log::Level::Warn);
  const std::string stopped = "WARN tarnel::socket::core::shutdown: Child stopped unexpectedly";

  // A connecter that gives up, and a session whose peer breaks the protocol.
  open(Pull).connect("tcp://127.0.0.1:65536");
  // Port 65536 is one above the highest that TCP has, so this connecter cannot succeed and gives
  // up. Waiting here keeps its line apart from the next fault's.
  logs.wait_for(stopped);
  const std::string uri = open(Pull).bind(endpoint("ipc"));
  const raw::Peer rude = raw::Peer::connect(uri);
  // As many bytes as a ZMTP greeting has, but a greeting starts with 0xFF and this with "x", so
  // the session sees a breach and not a slow peer.
  rude.write(std::string(64, 'x'));
  logs.wait_for(stopped, 2);

  // A PUSH does not receive, so a message from its peer is an unexpected event. Two lines are
  // awaited for the message's two frames.
  const auto& push = open(Push);
  const raw::Peer talker = raw::Peer::join(push.bind(endpoint("ipc")), "PULL");
  talker.send({"a", "b"});
  logs.wait_for("WARN tarnel::socket::push_socket: PUSH socket received unexpected pipe event", 2);

  // A peer that claims another's placeholder.
  const auto& router = open(Router);
  const std::string router_uri = router.bind(endpoint("ipc"));
  const raw::Peer anonymous = raw::Peer::join(router_uri, "DEALER");
  anonymous.send({"", "who am I"});
  // The first frame of what the ROUTER receives is the placeholder it gave the anonymous peer. The
  // second peer then presents that very name as its identity.
  const raw::Peer impostor = raw::Peer::join(router_uri, "DEALER", router.recv().front());
  logs.wait_for("WARN tarnel::socket::router_socket: ROUTER update_peer_identity: No valid new");

  const auto& binder = open(Pull);
  binder.bind(endpoint("inproc"));
  // Published by hand, since no real connecter stands behind it: the binder has no connection of
  // that name and its lookup fails.
  context_.event_bus().publish(InprocPipePeerClosed{"stranger", 12345, binder.handle()});
  logs.wait_for("WARN tarnel::socket::core::pipe_manager: SocketCore (binder) could not find");

  // A session that is still writing when LINGER runs out.
  const auto& lingering = open(Push).set(option::LINGER, 50);
  const raw::Peer stalled = raw::Peer::join(lingering.bind(endpoint("ipc")), "PULL");
  // 8 MiB to a peer that reads nothing is more than the buffers on the way take, so the session is
  // still writing when the 50 ms of LINGER are over.
  lingering.send({std::string(8 << 20, 'x')});
  lingering.close();
  logs.wait_for("WARN tarnel::socket::core::shutdown: Endpoints map not empty. Forcing clear.");
}

// A peer that goes between messages ends its connection normally. One that cuts a message short,
// or resets the connection, is warned of with what it cut.

enum class Going : std::uint8_t {
  // PrintTo uses the values as indices into its list of names, so both lists keep the same order.
  HalfAFrameThenClose,
  AFrameWithMoreThenClose,
  HalfAFrameThenReset,
  KilledInTheMiddleOfAFrame,
  AWholeMessageThenClose,
};

// One way of leaving over one transport, with the single warning it should cause. The views point
// at string literals, which live as long as the program.
struct Departure {
  std::string transport;
  Going going;
  std::string_view warning;  // Empty where none is due.
  std::string_view fields;   // What the warning says was cut.
};

void PrintTo(const Departure& departure, std::ostream* out) {
  // Indexed by the value of Going; a new enumerator needs its name at the same position.
  constexpr std::array names{"HalfAFrameThenClose", "AFrameWithMoreThenClose",
                             "HalfAFrameThenReset", "KilledInTheMiddleOfAFrame",
                             "AWholeMessageThenClose"};
  *out << names[std::to_underlying(departure.going)] << "_" << departure.transport;
}

std::vector<Departure> departures() {
  const std::string_view cut =
      "WARN tarnel::sessionx::actor: Peer closed connection in the middle of a message";
  const std::string_view reset = "WARN tarnel::sessionx::actor: Peer reset connection";
  // The numbers belong to the frame that the test cuts: 1 << 20 bytes announced and 1 << 19 of
  // them sent. The header does not count towards frame_bytes_received.
  const std::string_view half =
      "frames_received=0 frame_bytes_received=524288 frame_length=1048576";
  std::vector<Departure> all;
  // Five ways of leaving over two transports make ten rows.
  for (const std::string transport : {"tcp", "ipc"}) {
    all.push_back({transport, Going::HalfAFrameThenClose, cut, half});
    // One frame came whole and promised more, and nothing of the next had begun. So one frame is
    // counted, and both the bytes and the length are zero.
    all.push_back({transport, Going::AFrameWithMoreThenClose, cut,
                   "frames_received=1 frame_bytes_received=0 frame_length=0"});
    // A reset is a TCP stream's own, and what it leaves unread is the kernel's choice; a local
    // stream just ends.
    all.push_back(transport == "tcp"
                      ? Departure{transport, Going::HalfAFrameThenReset, reset, "frames_received=0"}
                      : Departure{transport, Going::HalfAFrameThenReset, cut, half});
    // A whole frame goes ahead of the cut one, yet frames_received is 0, because that frame was a
    // complete message and the count covers just the message that was cut. Of the second frame 2
    // << 20 of 4 << 20 bytes arrive.
    all.push_back({transport, Going::KilledInTheMiddleOfAFrame, cut,
                   "frames_received=0 frame_bytes_received=2097152 frame_length=4194304"});
    all.push_back({transport, Going::AWholeMessageThenClose, "", ""});
  }
  return all;
}

class Departures : public SocketTest, public testing::WithParamInterface<Departure> {
 protected:
  /// Writes `bytes` from a process of its own, which is killed once they have all gone.
  static void write_and_be_killed(raw::Peer& peer, const std::string& bytes) {
    // A pipe on which the child reports that its last byte has gone out. Without it the kill could
    // come early and cut the frame at some other place than the row expects.
    int written[2];
    ASSERT_EQ(::pipe(written), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test or run its cleanup: it ends through _exit or is
    // killed in the pause loop.
    if (child == 0) {
      // Only calls that are safe after a fork of a threaded process.
      for (std::size_t done = 0; done < bytes.size();) {
        // A stream may take fewer bytes than offered, so the loop goes on from what has been
        // written.
        const ssize_t count = ::write(peer.fd(), bytes.data() + done, bytes.size() - done);
        if (count <= 0) ::_exit(1);
        done += static_cast<std::size_t>(count);
      }
      // After its report the child stays alive, holding the connection open until the kill, so the
      // kernel closes the stream and not the program.
      std::ignore = ::write(written[1], "", 1);
      while (true) ::pause();
    }
    // The fork left both processes with a descriptor for the connection. The parent gives up its
    // own, or the stream would stay open after the child's death and the session would see no end.
    peer.close();
    char done = 0;
    // Blocks until the child's report has come.
    EXPECT_EQ(::read(written[0], &done, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(written[0]);
    ::close(written[1]);
  }
};

INSTANTIATE_TEST_SUITE_P(Faults, Departures, testing::ValuesIn(departures()),
                         printed_name<Departure>);

TEST_P(Departures, WarnOfAPeerThatCutsAMessageShortAndOfNoOtherEnd) {
  const Departure& departure = GetParam();
  // The line awaited below is less than a warning, so the capture starts at Info and the lesser
  // lines are filtered out afterwards.
  const Logs logs(log::Level::Info);
  const auto& pull = open(Pull);
  raw::Peer peer = raw::Peer::join(pull.bind(endpoint(departure.transport)), "PUSH");
  // Leaves the handshake behind, so the departure falls in the exchange of messages and not in the
  // setup.
  sync(peer);
  // A frame this long has a header of 9 bytes, one of flags and eight of length. Keeping 9 +
  // 524288 bytes therefore cuts it at exactly half its body.
  const std::string half = raw::frame(std::string(1 << 20, 'x')).substr(0, 9 + (1 << 19));
  switch (departure.going) {
    case Going::HalfAFrameThenClose:
      peer.write(half);
      peer.close();
      break;
    case Going::AFrameWithMoreThenClose:
      // The 1 sets the MORE flag, so the frame is whole but its message is not.
      peer.write(raw::frame("first", 1));
      peer.close();
      break;
    case Going::HalfAFrameThenReset:
      peer.write(half);
      peer.reset();
      break;
    case Going::KilledInTheMiddleOfAFrame: {
      const std::string frame = raw::frame(std::string(4 << 20, 'x'));
      write_and_be_killed(peer, frame + frame.substr(0, 9 + (2 << 20)));
      break;
    }
    case Going::AWholeMessageThenClose:
      peer.send({"a", "b"});
      peer.close();
      // The close follows directly on the message, which must still be delivered and not be lost
      // with the connection.
      EXPECT_EQ(pull.recv(), Message({"a", "b"}));
      break;
  }
  // The session warns, if it does, before it logs this.
  logs.wait_for("Transitioning to ShuttingDownStream phase.");

  std::vector<std::string> warnings = logs.lines();
  std::erase_if(warnings, [](const std::string& line) {
    return !line.starts_with("WARN") && !line.starts_with("ERROR");
  });
  // The TCP reset row also fails to shut its stream down, as a reset stream does.
  std::erase_if(warnings, [](const std::string& line) {
    return line.contains("Session died too quickly (churn detected)") ||
           line.contains("Error during stream shutdown().");
  });
  if (departure.warning.empty()) {
    EXPECT_THAT(warnings, testing::IsEmpty());
  } else {
    // Stops the test here if the number is wrong, since the lines below read the first element.
    ASSERT_EQ(warnings.size(), 1U) << testing::PrintToString(warnings);
    EXPECT_THAT(warnings[0], testing::StartsWith(std::string(departure.warning)));
    EXPECT_THAT(warnings[0], testing::HasSubstr(std::string(departure.fields)));
  }
}

// Helpers for tests in which a raw peer stands at the other end, so that the test decides what is
// on the wire and when the connection goes.
class Pattern : public SocketTest {
 protected:
  /// A raw peer that the socket's pattern object already knows.
  raw::Peer attach(const TestSocket& socket, std::string_view type,
                   std::string_view identity = "") {
    // The first call binds the socket and later ones find the endpoint set, so all peers of a
    // socket join at the same place.
    if (socket.get(option::LAST_ENDPOINT).empty()) socket.bind(endpoint("ipc"));
    raw::Peer peer = raw::Peer::join(socket.get(option::LAST_ENDPOINT), type, identity);
    sync(peer);
    return peer;
  }

  /// Closes the peer and waits until the pattern object has heard.
  static void detach(const TestSocket& socket, raw::Peer& peer) {
    peer.close();
    socket.await_event(SocketEvent::Disconnected);
    // The value is not used. The call makes a round trip through the socket after the event, by
    // which time the pattern object has dealt with the departure.
    socket.get(option::TYPE);
  }

  // Shows the MORE flag in the text: "a" with more to follow reads "a+", and a last frame reads
  // plain "a".
  static std::string frame(const TestSocket& socket) {
    const Msg msg = must(socket.recv_frame());
    return std::string(msg.view()) + (msg.is_more() ? "+" : "");
  }
};

// Two peers have messages under way when one leaves. Its whole message can still be read to the
// end, its half one vanishes, and the other peer's half is completed later as if nothing had
// happened.
TEST_F(Pattern, ADetachDropsOnlyThatPeersUnfinishedMessage) {
  for (const SocketType type : {Pull, Sub, Dealer, Router}) {
    SCOPED_TRACE(debug(type));
    const auto& socket = open(type);
    raw::Peer leaving = attach(socket, "PUSH", "id");
    const raw::Peer staying = attach(socket, "PUSH");
    // With the option on, a DEALER would take the leading frames for an envelope and strip them.
    if (type == Dealer) socket.set(option::AUTO_DELIMITER, 0);
    if (type == Sub) socket.set(option::SUBSCRIBE, "");
    if (type == Sub) leaving.recv();
    // Begun before the other peer's message and left open, so both peers have an unfinished one
    // when the detach comes.
    staying.write(raw::frame("x", 1));
    leaving.write(raw::message({"a", "b", "c"}) + raw::frame("half", 1));
    if (type == Router) EXPECT_EQ(frame(socket), "id+");
    EXPECT_EQ(frame(socket), "a+");
    detach(socket, leaving);
    EXPECT_EQ(frame(socket), "b+");
    EXPECT_EQ(frame(socket), "c");
    staying.write(raw::frame("y"));
    // A superset, because a ROUTER puts the sender's identity in front of the two frames. Had
    // "half" survived, the receive after this one would not come back empty.
    EXPECT_THAT(socket.recv(), testing::IsSupersetOf({"x", "y"}));
    EXPECT_EQ(socket.recv_now(), "ResourceLimitReached");
  }
}

// Fills the receive queue until whole messages wait behind it, ends the session, and then either
// reads on, reads nothing for a while or closes the socket. The counts of assembled and dropped
// lines must account for all messages.
TEST_F(Pattern, AMessageThatArrivedWholeOutlivesItsSessionOrIsDroppedWithAWarning) {
  enum class Then { Receive, Stall, Close };
  for (const Then then : {Then::Receive, Then::Stall, Then::Close}) {
    SCOPED_TRACE(static_cast<int>(then));
    const Logs logs(log::Level::Trace);
    const auto& pull = open(Pull);
    const raw::Listener listener;
    pull.connect(listener.uri());
    const raw::Peer peer = listener.admit("PUSH");
    const int queued = 256;  // What the receive queue holds by default.
    std::string burst;
    // 512 messages, twice what the queue holds, so the burst cannot fit.
    for (int i = 0; i < 2 * queued; ++i) burst += raw::message(numbered(i, 8));
    peer.write(burst);
    // The session takes no more frames while whole messages wait for room.
    logs.wait_for("Complete message assembled", queued + 1);
    // How many the session had assembled is not fixed, so it is read from the log. If it was 300,
    // then 256 were queued and 44 waited.
    const auto whole = [&] { return static_cast<int>(logs.count("Complete message assembled")); };

    const Instant since = Clock::now();
    if (then == Then::Close) {
      // The close drops those that wait at once, not after the second that each waits for room.
      pull.close();
      logs.wait_for("Item dropped.");
      logs.wait_for("Item dropped.", whole() - queued);
      EXPECT_LT(Clock::now() - since, 500ms);
      continue;
    }
    must(pull.run(pull->disconnect(listener.uri())));
    if (then == Then::Receive) {
      // The last argument of expect_numbered is the number to start from. With 300 assembled, 0 to
      // 256 are read here and 43 more, from 257 on, in the next line.
      must(pull.run(expect_numbered(pull.socket(), queued + 1, 8)));
      must(pull.run(expect_numbered(pull.socket(), whole() - queued - 1, 8, queued + 1)));
      EXPECT_EQ(logs.count("Item dropped."), 0);
    } else {
      // Many wait, and a second each in turn would take minutes: they have one second in all once
      // their session has stopped, and those left then are dropped at once.
      logs.wait_for("Item dropped.");
      logs.wait_for("Item dropped.", whole() - queued);
      EXPECT_LT(Clock::now() - since, 1s + 500ms);
      // The drops touch those that waited; the 256 in the queue can still be read, in order.
      must(pull.run(expect_numbered(pull.socket(), queued, 8)));
    }
  }
}

TEST_F(Pattern, MessagesThatFindTheReceiveQueueNearlyFullKeepTheirOrder) {
  const Logs logs(log::Level::Trace);
  const auto& pull = open(Pull);
  const raw::Peer peer = attach(pull, "PUSH");
  const int queued = 256;  // What the receive queue holds by default.
  // The count awaited is the total since the start, which equals `to` because the numbering begins
  // at 0.
  const auto send = [&](int from, int to) {
    std::string burst;
    for (int i = from; i < to; ++i) burst += raw::message({std::to_string(i)});
    peer.write(burst);
    logs.wait_for("Complete message assembled", to);
  };
  // Brings the queue to 250 of 256. Of the ten that follow, six find room and four have to wait,
  // and the reads below must still see 0 to 259 in order.
  send(0, queued - 6);
  // Some of these fit at once and the others wait for room.
  send(queued - 6, queued + 4);
  for (int i = 0; i < queued + 4; ++i) ASSERT_EQ(pull.recv(), Message{std::to_string(i)});
  EXPECT_EQ(logs.count("Item dropped."), 0);
}

TEST_F(Pattern, AWholeReceiveDropsTheRestOfAMessageBeingReadAndTimesOut) {
  const auto& pull = open(Pull);
  attach(pull, "PUSH").write(raw::message({"a", "b"}) + raw::message({"next"}));
  EXPECT_EQ(frame(pull), "a+");
  // The frame "b" is left over from the message begun above. Asking for a whole message drops it,
  // so what comes is the next message and not the tail of the last.
  EXPECT_EQ(pull.recv(), Message{"next"});
  EXPECT_EQ(outcome(pull.set(option::RCVTIMEO, 5).recv_frame()), "Timeout");
}

TEST_F(Pattern, PushAndDealerTakeTurnsByMessageHoweverItIsSent) {
  for (const SocketType type : {Push, Dealer}) {
    const auto& socket = open(type);
    if (type == Dealer) socket.set(option::AUTO_DELIMITER, 0);
    const std::array peers{attach(socket, "PULL"), attach(socket, "PULL")};
    // Messages 0, 2 and 4 go to the first peer and 1, 3 and 5 to the second. The change from
    // single frames to whole messages at 3 does not start the turns anew.
    for (int i = 0; i < 6; ++i) {
      const Message message{std::to_string(i), "b", "c"};
      i < 3 ? socket.send_frames(message) : socket.send(message);
      EXPECT_EQ(peers.at(i % 2).recv(), message);
    }
  }
}

/// Sends `count` empty frames with MORE, one at a time.
Task<Result<>> send_more_frames(Socket socket, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // The first refusal ends the coroutine with its error, so success means that all the frames
    // were taken.
    TARNEL_CO_TRY(co_await socket.isocket->send(Msg::copy_of("", MsgFlags::MORE)));
  }
  co_return {};
}

// A message sent by frames may grow to 10240 frames. The next one is refused and takes the whole
// unfinished message with it, so the socket is not left stuck in the middle of it.
TEST_F(Pattern, AnUnfinishedMessageHasALimitAndGoesWholeWhenItIsReached) {
  struct Row {
    SocketType type;
    const char* peer_type;
    Message envelope;  ///< The application's first frames, which the limit counts.
    Message received;
  };
  const std::vector<Row> rows{{Pub, "SUB", {}, {"usable"}},
                              {Push, "PULL", {}, {"usable"}},
                              {Router, "DEALER", {"id"}, {"id", "", "usable"}},
                              {Dealer, "ROUTER", {}, {"", "usable"}}};
  for (const auto& [type, peer_type, envelope, received] : rows) {
    SCOPED_TRACE(debug(type));
    const auto& socket = open(type);
    const raw::Peer peer = attach(socket, peer_type, "id");
    for (const std::string& frame : envelope) must(socket.try_send_frame(frame, true));
    // The envelope counts: for the ROUTER one identity frame and 10239 empty ones reach the limit,
    // for the others 10240 empty ones.
    must(socket.run(send_more_frames(socket.socket(), 10240 - envelope.size())));
    EXPECT_EQ(outcome(socket.try_send_frame("", true)), "ResourceLimitReached");
    // Starts a message from nothing. It is the first that the peer reads, which shows that no
    // frame of the refused one went out.
    Message usable = envelope;
    usable.emplace_back("usable");
    socket.send_frames(usable);
    EXPECT_EQ(peer.recv(), received);
  }
}

TEST_F(Pattern, EveryWaitingSenderSeesANewPeer) {
  const auto& push = open(Push);
  std::vector<Pending<Result<>>> senders;
  senders.reserve(5);
  // These start with no peer attached, so all five have to wait.
  for (int i = 0; i < 5; ++i) senders.push_back(push.start(push->send(Msg())));
  const raw::Peer peer = raw::Peer::join(push.bind(endpoint("tcp")), "PULL");
  // One peer has arrived for five waiting senders. Waking a single one of them would leave the
  // others hanging here.
  for (auto& sender : senders) must(sender.get());
}

TEST_F(Pattern, APeerThatJoinsAPubPartWayGetsNoPartOfAMessage) {
  const auto& pub = open(Pub);
  const raw::Peer early = attach(pub, "SUB");
  // The PUB keeps the frame until its message is complete. The whole one sent meanwhile overtakes
  // it, and the late peer, attached by the time of the last frame, gets both parts.
  must(pub.try_send_frame("head", true));
  const raw::Peer late = attach(pub, "SUB");
  pub.send({"between"});
  must(pub.try_send_frame("tail", false));
  for (const raw::Peer* peer : {&early, &late}) {
    EXPECT_EQ(peer->recv(), Message{"between"});
    EXPECT_EQ(peer->recv(), (Message{"head", "tail"}));
  }
}

TEST_F(Pattern, ABusySubscriberMissesWholeMessagesOnly) {
  const auto& pub = open(Pub).set(option::SNDTIMEO, 0);
  const auto& sub =
      open(Sub).set(option::SUBSCRIBE, "").set(option::SNDHWM, 1).set(option::RCVHWM, 1);
  link(pub, sub, "inproc");
  // With limits of 1 and no time to wait, most of these find no room. A drop must take the two
  // frames together, or a later receive would pair a head with the wrong frame.
  for (int i = 0; i < 400; ++i) pub.send_frames({"head", "tail"});
  for (int received = 0; received < 300; ++received) {
    EXPECT_EQ(sub.recv(), (Message{"head", "tail"}));
    // Each read makes room, and a new message follows at once so that there is something for the
    // next read.
    pub.send_frames({"head", "tail"});
  }
}

TEST_F(Pattern, SubFiltersAndKeepsItsPeersInformed) {
  const auto& sub = open(Sub);
  sub.set(option::SUBSCRIBE, "AB").set(option::SUBSCRIBE, "A").set(option::SUBSCRIBE, "A");
  const raw::Peer peer = raw::Peer::join(sub.bind(endpoint("tcp")), "PUB");
  // A frame here is flags, length, 1 for subscribe and the topic, so the two take 4 and 5 bytes.
  // "A" was subscribed twice but is announced once. The octal escapes matter: "\x01A" would read
  // as a single byte, 0x1A.
  EXPECT_EQ(peer.read(9), "\x00\x02\001A\x00\x03\001AB"s);
  // "A" still has one subscription left after this and "never" had none, so neither is announced.
  // The new "B" is, and then the second removal of "A", which starts with 0: 8 bytes in all.
  sub.set(option::UNSUBSCRIBE, "A").set(option::UNSUBSCRIBE, "never").set(option::SUBSCRIBE, "B");
  sub.set(option::UNSUBSCRIBE, "A");
  EXPECT_EQ(peer.read(8), "\x00\x02\001B\x00\x02\000A"s);

  // "AX" matches neither "AB" nor "B", and the second message has "B" outside its first frame,
  // where no topic is looked for. The third begins with "AB".
  for (const Message& message : {Message{"AX"}, {"", "B"}, {"ABC", "body"}}) peer.send(message);
  EXPECT_EQ(sub.recv(), (Message{"ABC", "body"}));
}

/// More subscriptions than a pipe of one, a session and the kernel's buffers hold, some of them
/// extensions of another.
const std::vector<std::string>& many_large_topics() {
  static const std::vector<std::string> topics = [] {
    // 101 topics of at least 64 KiB each come to more than 6 MiB. The stem is a prefix of all the
    // others, and the one ending in 1 is a prefix of the one ending in 10.
    const std::string stem(64 << 10, 't');
    std::vector<std::string> made{stem};
    for (int i = 0; i < 100; ++i) made.push_back(stem + std::to_string(i));
    return made;
  }();
  return topics;
}

/// What a peer receives for them when it attaches: each topic once, in the trie's order.
std::string replay_of(const std::vector<std::string>& topics) {
  // Builds the expected bytes with a trie filled in the same order, so the test makes no
  // assumption of its own about the order of topics.
  SubscriptionTrie trie;
  for (const std::string& topic : topics) trie.subscribe(topic);
  std::string bytes;
  for (const std::string& topic : trie.get_all_topics()) bytes += raw::frame("\x01" + topic);
  return bytes;
}

class SubReplay : public Pattern {
 protected:
  /// A SUB with those subscriptions, whose sends to a peer that does not read wait longer than
  /// any test.
  const TestSocket& open_sub() {
    // An hour in milliseconds. A send that got stuck would thus hang the test and not be rescued
    // by its timeout.
    const auto& sub = open(Sub).set(option::SNDHWM, 1).set(option::SNDTIMEO, 3'600'000);
    for (const std::string& topic : many_large_topics()) sub.set(option::SUBSCRIBE, topic);
    return sub;
  }
};

TEST_F(SubReplay, APeerThatReadsNothingHoldsUpNeitherTheSocketNorItsClose) {
  const Logs logs(log::Level::Warn);
  const auto& sub = open_sub();
  const std::string uri = sub.bind(endpoint("ipc"));
  const raw::Peer first = raw::Peer::join(uri, "PUB");
  // Waits for each peer, so that both replays have begun before the socket is asked for anything
  // else.
  sub.await_peers(1);
  const raw::Peer second = raw::Peer::join(uri, "PUB");
  sub.await_peers(2);
  // Both replays are stuck at this point. That the bind and the close return shows that neither
  // waits for them.
  sub.bind(endpoint("tcp"));
  sub.close();

  // Only now do the peers read: the start of their replay, and then the end of the connection.
  const std::string replay = replay_of(many_large_topics());
  for (const raw::Peer* peer : {&first, &second}) {
    const std::string received = peer->read_to_end();
    // Strictly shorter, since the close cut the replay off; that it is a prefix shows that nothing
    // was skipped or reordered before the cut.
    EXPECT_LT(received.size(), replay.size());
    EXPECT_TRUE(replay.starts_with(received));
  }
  logs.wait_for("Aborting subscription sync due to send error.", 2);
}

TEST_F(SubReplay, APeerGetsItsWholeReplayBeforeALaterSubscription) {
  const auto& sub = open_sub();
  const raw::Peer peer = raw::Peer::join(sub.bind(endpoint("ipc")), "PUB");
  sub.await_peers(1);
  auto later = sub.start(sub->set_option(option::SUBSCRIBE, "later"));
  // The peer has read none of its replay yet, so the new subscription has to wait its turn.
  EXPECT_FALSE(later.is_done());
  const std::string replay = replay_of(many_large_topics());
  EXPECT_EQ(peer.read(replay.size()), replay);
  // Unlike with "A" above, the hex escape is fine here, since "l" is no hex digit and so ends it.
  EXPECT_EQ(peer.read_frame().body, "\x01later");
  EXPECT_EQ(outcome(later.get()), "ok");
}

TEST_P(Pairs, ASubWithMoreTopicsThanItsPipeHoldsStillAttaches) {
  // Either end may be the one that connects, and the subscriptions have to come through in both
  // cases.
  for (const bool sub_binds : {true, false}) {
    const auto& sub = open(Sub);
    const auto& pub = open(Pub);
    for (int i = 0; i < 1000; ++i) sub.set(option::SUBSCRIBE, fmt::format("topic {}", i));
    link(sub_binds ? sub : pub, sub_binds ? pub : sub, GetParam());
    pub.send({"topic 999"});
    EXPECT_EQ(sub.recv(), Message{"topic 999"});
  }
}

// Covers `from` up to but not including `to`, each number as a message of one frame, and stops at
// the first error.
Task<Result<>> send_numbers(Socket socket, int from, int to) {
  for (int i = from; i < to; ++i) {
    TARNEL_CO_TRY(co_await socket.send_multipart(frames_of(Msg::copy_of(std::to_string(i)))));
  }
  co_return {};
}

using DealerSocket = Pattern;

TEST_F(DealerSocket, ItsQueueDrainsAndNoFreshMessageOvertakesIt) {
  const auto& dealer = open(Dealer);
  // Completes although no peer is attached, so these 256 lie in the socket's own queue. The sends
  // started next find it full and wait.
  must(dealer.run(send_numbers(dealer.socket(), 0, 256)));
  auto sending = dealer.start(send_numbers(dealer.socket(), 256, 5000));
  const raw::Peer peer = raw::Peer::join(dealer.bind(endpoint("tcp")), "ROUTER");
  // Strict order over the whole range: a message sent once the peer is there must not pass those
  // still in the queue. The empty first frame is the delimiter that a DEALER adds.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(peer.recv(), (Message{"", std::to_string(i)}));
  must(sending.get());
}

TEST_F(DealerSocket, ItsQueueIsBoundedAndItsProcessorPausesWhileThePeerIsFull) {
  const auto& dealer = open(Dealer).set(option::SNDTIMEO, 0).set(option::SNDHWM, 2);
  dealer.set(option::RCVHWM, 1);
  EXPECT_EQ(outcome(dealer.run(send_numbers(dealer.socket(), 0, 3))), "ResourceLimitReached");

  const auto& slow = open(Dealer);
  const Logs logs;
  link(slow, dealer, "inproc");
  // Of the three messages above, 0 and 1 were queued and the third refused, so the numbering goes
  // on at 2. It advances on success alone, which leaves no gap for the final check.
  int sent = 2;
  wait_until([&] {
    if (dealer.try_send({std::to_string(sent)})) ++sent;
    return sent >= 261;  // What the queues and the pipe between the two hold.
  });
  const std::size_t cycles = logs.count("Re-queuing.");
  const Instant since = Clock::now();
  // Few, since the pipe reader has waited for room from the last send on and drops after a second.
  // The first may come at once. Before each of the three after it the processor pauses, for a
  // millisecond at first and twice as long each time it fails again, so they take at least 4 ms
  // even if one more message went through in between and the pauses started afresh.
  logs.wait_for("Re-queuing.", cycles + 4);
  // Without a fresh start the three pauses are 1 + 2 + 4 = 7 ms. With one they are at least 1 + 1
  // + 2 = 4 ms.
  EXPECT_GE(Clock::now() - since, 4ms);
  for (int i = 0; i < sent; ++i) ASSERT_EQ(slow.recv(), Message{std::to_string(i)});
}

/// Sends two numbered messages without waiting in between, from the socket's own worker: its first
/// connection, which runs there too, cannot take the first from its pipe before the second comes.
Task<> send_two_beside(Socket socket, std::shared_ptr<std::vector<Result<>>> outcomes) {
  for (int i = 0; i < 2; ++i) {
    Frames frames = to_frames(numbered(i, 64));
    // The vector is shared between the test and the task that runs on the socket's worker; the
    // shared pointer keeps it alive for both.
    outcomes->push_back(co_await socket.send_multipart(std::move(frames)));
  }
}

// Wraps a spawned task's handle in a task that run can wait for.
Task<bool> joined(async::JoinHandle task) {
  co_await task.join();
  co_return true;
}

TEST_F(DealerSocket, AMessageThatAConnectionRefusesIsQueuedWhole) {
  // One message fills the pipe, and with no time to wait the second is refused at once.
  const auto& dealer = open(Dealer).set(option::SNDTIMEO, 0).set(option::SNDHWM, 1);
  const raw::Peer peer = attach(dealer, "ROUTER");
  const Logs logs(log::Level::Warn);
  auto outcomes = std::make_shared<std::vector<Result<>>>();
  dealer.run(joined(dealer->core()->home.spawn(send_two_beside(dealer.socket(), outcomes))));
  // Both sends succeed although the connection refused one, as the single warning below shows: the
  // DEALER took that one into its queue and sent it later with all its frames.
  EXPECT_EQ(*outcomes, (std::vector<Result<>>{{}, {}}));
  EXPECT_EQ(logs.count("HWM/Timeout on send_multipart to read_pipe"), 1);
  for (int i = 0; i < 2; ++i) {
    Message expected = numbered(i, 64);
    expected.insert(expected.begin(), "");
    EXPECT_EQ(peer.recv(), expected);
  }
}

TEST_F(DealerSocket, AWholeMessageWaitsForOneBeingSentByFrames) {
  const auto& dealer = open(Dealer);
  const raw::Peer peer = attach(dealer, "ROUTER");
  must(dealer.try_send_frame("a", true));
  // A message of no frames, held back while the one begun above is open.
  auto whole = dealer.start(dealer->send_multipart({}));
  EXPECT_FALSE(whole.is_done());
  must(dealer.try_send_frame("b", false));
  EXPECT_EQ(peer.recv(), (Message{"", "a", "b"}));
  // The empty message goes out as the delimiter and one empty frame.
  EXPECT_EQ(peer.recv(), (Message{"", ""}));

  // Reaches the limit of 10240 frames. The refusal below discards them, so "usable" is the next
  // message the peer sees.
  for (int i = 0; i < 10240; ++i) must(dealer.try_send_frame("", true));
  EXPECT_EQ(outcome(dealer.try_send_frame("", true)), "ResourceLimitReached");
  dealer.send({"usable"});
  EXPECT_EQ(peer.recv(), (Message{"", "usable"}));
}

TEST_F(DealerSocket, StripsWhatItTakesForAnEnvelope) {
  const auto& dealer = open(Dealer);
  const raw::Peer peer = attach(dealer, "ROUTER");
  // One leading empty frame goes, or else the first frame together with an empty one behind it.
  // Without any delimiter the first frame is still taken for an identity, so {"id", "a"} loses
  // "id" and {"lone"} ends up empty.
  const std::vector<std::pair<Message, Message>> cases{
      {{"", "", "a"}, {"", "a"}}, {{"id", "", "a"}, {"a"}}, {{"id", "a"}, {"a"}}, {{"lone"}, {}}};
  for (const auto& [sent, received] : cases) {
    peer.send(sent);
    EXPECT_EQ(dealer.recv(), received);
  }
}

using RouterSocket = Pattern;

TEST_F(RouterSocket, FramesByPeerTypeAndDelimiterOption) {
  struct Row {
    const char* type;
    Message with_delimiting;
    Message without;
  };
  // How a whole message is framed depends on the peer's announced type, which is compared exactly:
  // "dealer" in lower case counts as unknown.
  const std::vector<Row> rows{{"REQ", {"", "a"}, {"", "a"}},
                              {"DEALER", {"id", "", "a"}, {"a"}},
                              {"ROUTER", {"a"}, {"a"}},
                              {"dealer", {"id", "", "a"}, {"id", "a"}}};
  for (const auto& [type, with_delimiting, without] : rows) {
    SCOPED_TRACE(type);
    const auto& router = open(Router);
    const raw::Peer peer = attach(router, type, "id");
    router.send({"id", "a"});
    EXPECT_EQ(peer.recv(), with_delimiting);
    // Sent frame by frame, the message has the same framing whatever the peer's type.
    router.send_frames({"id", "a"});
    EXPECT_EQ(peer.recv(), (Message{"id", "", "a"}));
    peer.send({"", "q"});
    // The delimiter is removed on receipt, which leaves the identity and "q", except from a ROUTER
    // peer, where it stays and makes three frames. With the option off it stays for all.
    EXPECT_EQ(router.recv().size(), type == "ROUTER"s ? 3 : 2);

    router.set(option::AUTO_DELIMITER, 0).send({"id", "a"});
    EXPECT_EQ(peer.recv(), without);
    peer.send({"", "q"});
    EXPECT_EQ(router.recv(), (Message{"id", "", "q"}));
  }
}

TEST_F(RouterSocket, DropsWhatItCannotRouteUnlessToldToComplain) {
  const auto& router = open(Router);
  const raw::Peer peer = attach(router, "ROUTER", "id");
  router.send({"ghost", "a"});
  // The identity is unknown, so the rest has to be dropped with it. If the second frame were taken
  // for a new start, "not for id" would reach the attached peer.
  router.send_frames({"ghost", "id", "not for id"});
  // Three messages that lack what routing needs: no frame at all, an empty identity, and an
  // identity with nothing to follow. They fail whether or not the mandatory option is set.
  EXPECT_EQ(router.try_send({}).error().code(), ZmqError::InvalidMessage);
  EXPECT_EQ(router.try_send({"", "a"}).error().code(), ZmqError::InvalidMessage);
  EXPECT_EQ(router.try_send_frame("id", false).error().code(), ZmqError::InvalidMessage);

  router.set(option::ROUTER_MANDATORY, 1);
  // The text gives the length of the identity, 5 for "ghost", and not its bytes.
  EXPECT_EQ(router.try_send({"ghost", "a"}),
            fail(ZmqError::HostUnreachable,
                 "Peer with identity Blob { len: 5 } not found (ROUTER_MANDATORY)"));
  EXPECT_EQ(router.try_send_frame("ghost", true),
            fail(ZmqError::HostUnreachable, "Peer Blob { len: 5 } not found (ROUTER_MANDATORY)"));
  // The first message the peer gets, which shows that none of the attempts above leaked to it.
  router.send({"id", "first to arrive"});
  EXPECT_EQ(peer.recv(), Message{"first to arrive"});
}

TEST_F(RouterSocket, TheRestOfAMessageForAPeerThatLeftGoesToNobody) {
  const auto& router = open(Router);
  raw::Peer leaving = attach(router, "ROUTER", "id");
  const raw::Peer other = attach(router, "ROUTER", "other");
  // Opens a message for a peer that then leaves, before any of the body has been sent.
  must(router.try_send_frame("id", true));
  detach(router, leaving);
  const raw::Peer successor = attach(router, "ROUTER", "id");
  // These frames continue the open message, so "other" is a part of its body and no identity. All
  // of it is dropped, although a new peer with the old identity has joined by now.
  router.send_frames({"other", "tail"});
  router.send({"id", "first"});
  router.send({"other", "first"});
  EXPECT_EQ(successor.recv(), Message{"first"});
  EXPECT_EQ(other.recv(), Message{"first"});
}

TEST_F(RouterSocket, TheNewestConnectionHoldsAnIdentityAndKeepsIt) {
  // With the mandatory option a lost route is an error, so the send below cannot fail in silence.
  const auto& router = open(Router).set(option::ROUTER_MANDATORY, 1);
  raw::Peer old_connection = attach(router, "ROUTER", "id");
  const raw::Peer new_connection = attach(router, "ROUTER", "id");
  // The old connection had the identity first. Its end must not remove the entry, which belongs to
  // the newer one by now.
  detach(router, old_connection);
  router.send({"id", "still routable"});
  EXPECT_EQ(new_connection.recv(), Message{"still routable"});
}

TEST_F(RouterSocket, NobodyCanTakeAnotherConnectionsPlaceholder) {
  const auto& router = open(Router);
  // Has the peer say something and reads from the ROUTER under which name it came.
  const auto identity_of = [&](const raw::Peer& peer) {
    peer.send({"who am I"});
    return router.recv().front();
  };
  const raw::Peer anonymous = attach(router, "ROUTER");
  const std::string placeholder = identity_of(anonymous);
  const raw::Peer impostor = attach(router, "ROUTER", placeholder);

  // A connection takes three ids, the last of which names its placeholder.
  const std::string foreseen = fmt::format("pipe:{}", context_.next_handle() + 9);
  // If next_handle gave 20, this peer takes 21 to 23, the next 24 to 26 and the newcomer 27 to 29.
  // The newcomer's own placeholder is then "pipe:29", the name that these two claim in advance.
  const raw::Peer displaced_squatter = attach(router, "ROUTER", foreseen);
  const raw::Peer squatter = attach(router, "ROUTER", foreseen);
  const raw::Peer newcomer = attach(router, "ROUTER");
  // Neither the holder of a placeholder nor the one about to get it loses it to a peer that asked
  // for the same name.
  EXPECT_EQ(identity_of(anonymous), placeholder);
  EXPECT_EQ(identity_of(newcomer), foreseen);
  for (const raw::Peer* peer : {&anonymous, &impostor, &displaced_squatter, &squatter, &newcomer}) {
    // Whatever names the refused claimants ended up with, each must lead back to its own
    // connection.
    router.send({identity_of(*peer), "yours"});
    EXPECT_EQ(peer->recv(), Message{"yours"});
  }
}

TEST_F(RouterSocket, PeersThatShareAUserNameGetTheirOwnReplies) {
  const auto log_in = [&](SocketType type) -> const TestSocket& {
    return open(type).set(option::PLAIN_USERNAME, "team").set(option::PLAIN_PASSWORD, "secret");
  };
  const auto& router = log_in(Router);
  // All three log in as "team", and the last asks for that as its routing id too, so all compete
  // for one name.
  const std::array clients{&log_in(Dealer), &log_in(Dealer),
                           &log_in(Dealer).set(option::ROUTING_ID, "team")};
  Message identities;
  // One client at a time: each greeting is received before the next client links, so the
  // identities line up with the clients, and the first to come holds "team".
  for (const TestSocket* client : clients) {
    link(router, *client, "tcp");
    client->send({"hello"});
    identities.push_back(router.recv().front());
  }
  EXPECT_EQ(identities[0], "team");
  for (std::size_t i = 0; i < clients.size(); ++i) {
    router.send({identities[i], std::to_string(i)});
    EXPECT_EQ(clients.at(i)->recv(), Message{std::to_string(i)});
  }
}

TEST_F(Pattern, APeerIsUsableAsSoonAsItCanBeChosen) {
  for (const SocketType type : {Dealer, Router}) {
    const auto& socket = open(type).set(option::SNDHWM, 1);
    const std::string uri = socket.bind(endpoint("ipc"));
    const Logs logs(log::Level::Trace);
    const raw::Peer peer = raw::Peer::join(uri, "ROUTER");
    socket.await_peers(1);
    // The semaphore has to exist before the peer can be picked, or a send that picks it in between
    // would find none. The order of the two log lines shows this, which needs a capture at Trace.
    EXPECT_LT(logs.position("Added/Ensured semaphore"),
              logs.position(type == Dealer ? "LoadBalancer added" : "RouterMap added"));
  }
}

using ReqSocket = Pattern;

// The errors as outcome prints them: this one for a receive with no request out, the next for a
// send while a request is under way.
const std::string must_send = R"(InvalidState("REQ socket must call send() before receiving"))";
const std::string must_recv = R"(InvalidState("REQ socket must call send() before sending again"))";

TEST_F(ReqSocket, AlternatesStrictlyEvenWhenCallsOverlap) {
  const auto& req = open(Req);
  EXPECT_EQ(outcome(req.recv_frame()), must_send);
  EXPECT_EQ(req.try_send({"q"}).error().code(), ZmqError::UnsupportedFeature);
  // No peer is attached, so this send waits. It already holds the turn, and the overlapping send
  // below is refused although nothing has gone out yet.
  auto waiting_for_peer = req.start(req->send(Msg::copy_of("q", MsgFlags::MORE)));
  EXPECT_EQ(outcome(req.try_send_frame("overlapping", false)), must_recv);

  const raw::Peer peer = raw::Peer::join(req.bind(endpoint("tcp")), "REP");
  must(waiting_for_peer.get());
  // An empty delimiter with MORE set, then "q" with flags 0. The MORE that the caller gave is not
  // passed on, since a request is one frame.
  EXPECT_EQ(peer.read(5), "\x01\x00\x00\x01q"s);
  EXPECT_EQ(outcome(req.try_send_frame("again", false)), must_recv);
  peer.send({"", "a", "b"});
  EXPECT_EQ(frame(req), "a+");
  EXPECT_EQ(frame(req), "b");
  // The last frame of the reply ends the turn, so a further receive needs a new request.
  EXPECT_EQ(outcome(req.recv_frame()), must_send);
}

TEST_F(ReqSocket, NothingButTheTargetsReplyToThisRequestIsReceived) {
  const auto& req = open(Req);
  const raw::Peer target = attach(req, "REP");
  req.send_frames({"abandoned"});
  target.recv();
  // The start of a reply, left open. The sync makes sure it has arrived before the next request
  // goes out.
  target.write(raw::frame("", 1) + raw::frame("stale head", 1));
  sync(target);
  // Nothing whole has come, so this fails, and with that the request is given up: the next send is
  // accepted, whereas a second send straight after the first would not be.
  EXPECT_EQ(req.recv_now(), "ResourceLimitReached");

  req.send_frames({"second"});
  target.recv();
  const raw::Peer stranger = attach(req, "REP");
  stranger.send({"", "unasked"});
  sync(stranger);
  // The tail completes the reply to the abandoned request and must go with it. Of the two whole
  // replies after it the first answers the request, and the second must not pass for the answer to
  // a third.
  target.write(raw::frame("stale tail") + raw::message({"", "right"}) +
               raw::message({"", "extra"}));
  sync(target);
  EXPECT_EQ(req.recv(), Message{"right"});
  req.send_frames({"third"});
  EXPECT_EQ(req.recv_now(), "ResourceLimitReached");
}

TEST_F(ReqSocket, AReplyOutlivesItsPeer) {
  const auto& req = open(Req);
  raw::Peer peer = attach(req, "REP");
  req.send_frames({"q"});
  peer.recv();
  peer.send({"", "a", "b"});
  detach(req, peer);
  EXPECT_EQ(frame(req), "a+");
  EXPECT_EQ(frame(req), "b");
}

TEST_P(Pairs, AReqLearnsThatItsPeerWentWithoutAReply) {
  // The peer goes either while a receive is waiting or before one is made. Both must report
  // ConnectionClosed once, after which the REQ is ready to send again.
  for (const bool is_waiting : {true, false}) {
    const auto& req = open(Req);
    const auto& rep = open(Rep);
    link(rep, req, GetParam());
    req.send_frames({"q"});
    rep.recv();
    const Logs logs;
    std::optional<Pending<Result<Frames>>> waiting;
    if (is_waiting) waiting = req.start(req->recv_multipart());
    rep.close();
    // In the second case the receive comes after this line, so it finds the departure already
    // noted.
    logs.wait_for("Target REP peer detached");
    EXPECT_EQ(is_waiting ? outcome(waiting->get()) : outcome(req.recv_frame()), "ConnectionClosed");
    EXPECT_EQ(outcome(req.recv_frame()), must_send);
  }
}

// Sends each request back as it came and ends when a receive or a send fails, so it has no
// successful end.
Task<Result<>> answer_for_ever(Socket rep) {
  while (true) {
    auto request = co_await rep.recv_multipart();
    TARNEL_CO_TRY(request);
    TARNEL_CO_TRY(co_await rep.send_multipart(std::move(*request)));
  }
}

Task<Result<>> ask(Socket req, int times) {
  for (int i = 0; i < times; ++i) {
    TARNEL_CO_TRY(co_await req.isocket->send(Msg::copy_of(std::to_string(i))));
    const auto reply = co_await req.isocket->recv();
    TARNEL_CO_TRY(reply);
    // The number ties a reply to its request, so a late or doubled one shows up at once.
    EXPECT_EQ(reply->view(), std::to_string(i));
  }
  co_return {};
}

TEST_F(ReqSocket, NoReplyIsTooFast) {
  const auto& req = open(Req);
  const auto& rep = open(Rep);
  link(rep, req, "inproc");
  const auto answering = rep.start(answer_for_ever(rep.socket()));
  // In-process the echo may come back before the REQ is done with its own send. Many rounds give
  // that narrow moment a chance to occur.
  must(req.run(ask(req.socket(), 5000)));
}

using RepSocket = Pattern;

TEST_F(RepSocket, ReturnsTheEnvelope) {
  const auto& rep = open(Rep);
  const raw::Peer peer = attach(rep, "DEALER");
  struct Row {
    Message request, body, reply, on_the_wire;
  };
  // The envelope ends at the first empty frame. Of {"i", "j", "", "", "x"} the frames up to the
  // first empty one are kept, {"", "x"} is the body, and the reply goes out behind "i", "j" and a
  // delimiter. A request with no empty frame has no envelope, so its reply goes bare.
  const std::vector<Row> rows{
      {{"a", "b"}, {"a", "b"}, {"r"}, {"r"}},
      {{"i", "j", "", "", "x"}, {"", "x"}, {"r", "s"}, {"i", "j", "", "r", "s"}},
      {{""}, {}, {}, {"", ""}}};
  for (const auto& [request, body, reply, on_the_wire] : rows) {
    peer.send(request);
    EXPECT_EQ(rep.recv(), body);
    rep.send(reply);
    EXPECT_EQ(peer.recv(), on_the_wire);
  }
}

TEST_F(RepSocket, AlternatesStrictlyAndForgetsARequesterThatLeft) {
  const std::string no_request =
      R"(InvalidState("REP socket must recv() a request before sending a reply"))";
  const std::string out_of_turn =
      R"(InvalidState("REP socket must call send() before receiving again"))";
  const auto& rep = open(Rep);
  raw::Peer peer = attach(rep, "REQ");
  EXPECT_EQ(outcome(rep.try_send({"r"})), no_request);
  auto receiving = rep.start(rep->recv());
  // The receive started above has the turn even though no request has come, so a second one is
  // refused.
  EXPECT_EQ(outcome(rep.recv_frame()), out_of_turn);
  peer.send({"", "a", "b"});
  EXPECT_EQ(must(receiving.get()).view(), "a");
  // With the first frame read a reply is due, and another receive is out of turn.
  EXPECT_EQ(outcome(rep.recv_frame()), out_of_turn);
  detach(rep, peer);
  // The departure ends the wait for a reply, so the rest of the request can be read, but nobody is
  // left to answer and a send is refused.
  EXPECT_EQ(frame(rep), "b");
  EXPECT_EQ(outcome(rep.try_send({"r"})), no_request);
}

}  // namespace
}  // namespace tarnel::test
