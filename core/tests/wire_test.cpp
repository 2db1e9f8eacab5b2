// Sessions, byte for byte against the raw peer.

#include <thread>

#include "socket/core/socket_core.hpp"
#include "support/harness.hpp"

namespace tarnel::test {
namespace {

using enum SocketType;

// A command frame: flag 4, body length 7, name length 4, the name, and a two-byte TTL of zero. The
// s suffix is needed to keep those zeros.
const std::string ping = "\x04\x07\x04PING\0\0"s;
const std::string pong = "\x04\x05\x04PONG";

// Builds the long form of a frame header: a flag byte, then the size as eight bytes, most
// significant first. The upper four are zero because `size` has 32 bits.
std::string long_header(char flags, std::uint32_t size) {
  return {flags,
          0,
          0,
          0,
          0,
          static_cast<char>(size >> 24),
          static_cast<char>(size >> 16),
          static_cast<char>(size >> 8),
          static_cast<char>(size)};
}

// Username and password are enough to select PLAIN in either role; the tests that use this set no
// PLAIN_SERVER.
const TestSocket& with_credentials(const TestSocket& socket, const char* password = "secret") {
  return socket.set(option::PLAIN_USERNAME, "admin").set(option::PLAIN_PASSWORD, password);
}

class Wire : public SocketTest {
 protected:
  /// Sends `bytes`, waits to be cut off, and checks that the session ended with `error`.
  void expect_cut_off(const std::string& uri, const std::string& bytes, const std::string& error) {
    // The capture has to begin before the connection does, or the error could be missed.
    const Logs logs(log::Level::Error);
    const raw::Peer peer = raw::Peer::connect(uri);
    // The session may close while the bytes are still being written, so a failed write is
    // tolerated.
    peer.try_write(bytes);
    // This returns once the other side has closed. The counts below rely on the error being logged
    // before that.
    peer.read_to_end();
    EXPECT_EQ(logs.count("SCA fatal error."), 1) << error;
    EXPECT_EQ(logs.count(" err=" + error), 1) << error;
  }
};

TEST_F(Wire, AConnectingDealerSpeaksTheseBytes) {
  const raw::Listener listener;
  const auto& dealer = open(Dealer);
  dealer.set(option::ROUTING_ID, "me").connect(listener.uri());
  const raw::Peer peer = listener.accept();

  // The connecting side sends its whole greeting before it has read anything: ten signature bytes,
  // version 3.0, then the mechanism name and zeros up to 64 bytes.
  EXPECT_EQ(peer.read(64), "\xFF\0\0\0\0\0\0\0\0\x7F\x03\0NULL"s + std::string(48, '\0'));
  peer.write(raw::greeting("NULL", true));
  // Two header bytes and a body of 43: 6 for the name, 15 for Identity and 22 for Socket-Type. The
  // octal escape before DEALER keeps the D from being read as a hex digit.
  EXPECT_EQ(peer.read(45),
            "\x04\x2B\x05READY\x08Identity\0\0\0\x02me\x0BSocket-Type\0\0\0\006DEALER"s);
  peer.write(raw::ready("ROUTER"));

  dealer.send({std::string(255, 'a'), std::string(256, 'b')});
  // First comes the empty delimiter frame in 2 bytes. A body of 255 still fits the short form,
  // with a 2-byte header, while 256 needs the long form with 9.
  EXPECT_EQ(peer.read(2 + 257 + 265), "\x01\x00\x01\xFF"s + std::string(255, 'a') +
                                          "\x02\0\0\0\0\0\0\x01\x00"s + std::string(256, 'b'));
  EXPECT_EQ(dealer.await_event(SocketEvent::Connected).peer_addr, listener.uri());
  EXPECT_EQ(dealer.next_event().kind, SocketEvent::HandshakeSucceeded);
}

TEST_F(Wire, AnAcceptingSideIsLenientAndTakesOneByteAtATime) {
  const auto& pull = open(Pull);
  const raw::Peer peer = raw::Peer::connect(pull.bind(endpoint("tcp")));
  EXPECT_EQ(peer.read(64), raw::greeting("NULL", true));

  std::string odd_greeting = raw::greeting();
  // Overwrites signature bytes 1 to 9 and sets version 3.7. Byte 0 stays 0xFF, which is the part
  // of the signature that is checked.
  odd_greeting.replace(1, 11, "whatever!\x03\x07");
  // The flag byte 0xF9 is MORE plus reserved bits, which are ignored. The second frame spells a
  // size of 1 in the long form.
  const std::string reserved_bits_and_needless_long = "\xF9\x01p\x02\0\0\0\0\0\0\0\x01q"s;
  // A second READY, an unknown command name and an empty command are all passed over once the
  // handshake is done.
  const std::string ignored = raw::ready("PUSH") + raw::command("\x05PINGX") + raw::command("");
  for (const char byte :
       odd_greeting + raw::command("\x05READY") + ignored + reserved_bits_and_needless_long) {
    // Writing single bytes lets any field arrive in pieces, so the session has to keep partial
    // input between reads.
    peer.write({&byte, 1});
  }
  EXPECT_EQ(peer.read(28), "\x04\x1A\x05READY\x0BSocket-Type\0\0\0\x04PULL"s);
  EXPECT_EQ(pull.recv(), (Message{"p", "q"}));
}

TEST_F(Wire, BadBytesEndThatConnectionAloneWithTheirError) {
  const auto changed = [](std::size_t index, char byte) {
    return raw::greeting().replace(index, 1, 1, byte);
  };
  const std::string greeting = raw::greeting();
  const std::string handshake = greeting + raw::ready("PUSH");
  const std::string violation = "ZMTP protocol violation: ";
  // Both oversized frames consist of a header only, which shows that the size is refused before
  // any body arrives; the first is one byte above 16 MiB. In the greeting, byte 10 is the major
  // version, 12 starts the mechanism, 32 is the as-server flag and 63 is the last byte of padding.
  const std::vector<std::pair<std::string, std::string>> cases{
      {changed(0, 'G'), violation + "Greeting does not start with 0xFF"},
      {changed(63, 1), violation + "Non-zero byte in greeting padding"},
      {changed(10, 2), violation + "Unsupported ZMTP major version 2.0"},
      {changed(32, 2), violation + "Invalid as-server flag"},
      {raw::greeting("CURVE"), "Security error: Unsupported or unknown security mechanism 'CURVE'"},
      {changed(12, '\xFF'),
       "Security error: Unsupported or unknown security mechanism '<invalid_utf8>'"},
      {raw::greeting("PLAIN"),
       "Security error: Peer proposed mechanism 'PLAIN', but it is not enabled"},
      {greeting + raw::frame("data"), violation + "Expected COMMAND frame in handshake"},
      {greeting + ping, violation + "Expected READY"},
      {greeting + raw::command("\x05READY\x01N\0\0\0\x02v"s), violation + "Expected READY"},
      {greeting + long_header(6, (16 << 20) + 1), "Resource limit reached"},
      {handshake + raw::command("\005ERROR"), violation + "Received ZMTP ERROR from peer"},
      {handshake + raw::frame("\x04PONG", 5),
       violation + "Unparseable command received in data phase"},
      {handshake + "\x02\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "Resource limit reached"},
  };
  const auto& pull = open(Pull);
  const std::string uri = pull.bind(endpoint("tcp"));
  const raw::Peer healthy = raw::Peer::join(uri, "PUSH");
  for (const auto& [bytes, error] : cases) {
    expect_cut_off(uri, bytes, error);
    // After each failure the other connection must still deliver, which shows that the damage
    // stays with the one that sent the bad bytes.
    healthy.send({error});
    EXPECT_EQ(pull.recv(), Message{error});
  }
  // Records of ended connections go away with some delay. The two that stay are the binding and
  // the healthy peer.
  wait_until([&] { return pull.record_count() == 2; });
}

TEST_F(Wire, WhatArrivedWholeBeforeBadBytesIsKept) {
  const auto& pull = open(Pull);
  const raw::Peer peer = raw::Peer::join(pull.bind(endpoint("tcp")), "PUSH");
  // One write carries a complete message, the first frame of another, and then the command that
  // ends the session.
  peer.write(raw::message({"whole"}) + raw::frame("half", 1) + raw::command("\005ERROR"));
  // Waiting for the end first makes the check for a leftover meaningful: "half" can no longer be
  // completed, so the queue must be empty after "whole".
  pull.await_event(SocketEvent::Disconnected);
  EXPECT_EQ(pull.recv(), Message{"whole"});
  EXPECT_EQ(pull.recv_now(), "ResourceLimitReached");
}

TEST_F(Wire, APlainServerWelcomesOnlyItsCredentials) {
  const auto& router = with_credentials(open(Router));
  const std::string uri = router.bind(endpoint("tcp"));
  const std::string greeting = raw::greeting("PLAIN");
  const std::string rejected = "Authentication failed: Invalid username or password";
  // The credentials differ in the last letter, by a trailing NUL, by being empty and by case, so a
  // comparison that stops early or folds case would be caught. In the length cases, username
  // length 2 uses up the whole body, and password length 2 has only one byte behind it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {raw::hello("admin", "secreT"), rejected},
      {raw::hello("admin", "secret\0"s), rejected},
      {raw::hello("admin", ""), rejected},
      {raw::hello("Admin", "secret"), rejected},
      {raw::command(""), "Security error: Empty token"},
      {raw::command("\x05HELL"), "Security error: Malformed command frame"},
      {raw::ready("DEALER"), "Security error: Unexpected command"},
      {raw::command("\x05HELLO\x01"), "Security error: PLAIN HELLO body too short"},
      {raw::command("\x05HELLO\x02xy"), "Security error: Invalid PLAIN HELLO username length"},
      {raw::command("\x05HELLO\x01x\x02y"), "Security error: Invalid PLAIN HELLO password length"},
  };
  for (const auto& [token, error] : cases) {
    expect_cut_off(uri, greeting + token, error);
    EXPECT_EQ(router.await_event(SocketEvent::HandshakeFailed).error_msg, error);
  }

  const raw::Peer peer = raw::Peer::connect(uri);
  peer.write(greeting + raw::hello("admin", "secret"));
  // That is the 64-byte greeting and a 10-byte WELCOME.
  EXPECT_EQ(peer.read(74), raw::greeting("PLAIN", true) + "\x04\x08\x07WELCOME");
  peer.write(raw::ready("DEALER") + raw::message({"", "hi"}));
  // The peer's READY names no identity, so the router uses the authenticated username instead.
  EXPECT_EQ(router.recv(), (Message{"admin", "hi"}));

  // A server without configured credentials must refuse everyone, even a client that sends an
  // empty name and password.
  const auto& unconfigured = open(Pull).set(option::PLAIN_SERVER, 1);
  expect_cut_off(unconfigured.bind(endpoint("tcp")), greeting + raw::hello("", ""), rejected);
}

TEST_F(Wire, APlainClientSaysHelloAndReportsTheServersReason) {
  const Logs logs(log::Level::Trace);
  const raw::Listener listener;
  const auto& push = with_credentials(open(Push), "hunter2");
  push.connect(listener.uri());
  const raw::Peer peer = listener.accept();
  peer.write(raw::greeting("PLAIN", true));
  // That is 64 bytes of greeting and a HELLO of 22: two header bytes, 6 for the name, 6 for the
  // username and 8 for the password.
  EXPECT_EQ(peer.read(86), raw::greeting("PLAIN") + "\x04\x14\x05HELLO\005admin\x07hunter2");
  // The reason is prefixed with its length, 7, and ends up in the text of the event.
  peer.write(raw::command("\005ERROR\007go away"));
  EXPECT_EQ(push.await_event(SocketEvent::HandshakeFailed).error_msg,
            "Authentication failed: go away");
  EXPECT_EQ(logs.count("hunter2"), 0);
}

TEST_F(Wire, TheHandshakeDeadlineIsCheckedBetweenSteps) {
  const auto& pull = open(Pull).set(option::HANDSHAKE_IVL, 1);
  const Logs logs;
  const raw::Peer peer = raw::Peer::connect(pull.bind(endpoint("tcp")));
  pull.await_event(SocketEvent::Accepted);
  // The session must be running before the sleep, so that the 1 ms limit has surely passed when
  // the handshake bytes arrive.
  logs.wait_for("SessionConnectionActorX started.");
  std::this_thread::sleep_for(2ms);
  peer.try_write(raw::greeting() + raw::ready("PUSH"));
  // At most the session's own 64-byte greeting may have been sent. A READY would make it longer
  // and show that the handshake went on.
  EXPECT_LE(peer.read_to_end().size(), 64);
  EXPECT_EQ(logs.count("Overall ZMTP handshake timed out."), 1);
}

TEST_F(Wire, TheLargestFrameIsReceivedWhateverIsBehindIt) {
  const auto& pull = open(Pull);
  const raw::Peer peer = raw::Peer::join(pull.bind(endpoint("tcp")), "PUSH");
  const std::string largest(16 << 20, 'x');
  // The size limit applies to each frame, not to the bytes waiting to be read, so two frames of
  // exactly 16 MiB and a small one may arrive back to back.
  peer.write(raw::frame(largest) + raw::frame(largest) + raw::frame("after"));
  EXPECT_TRUE(pull.recv() == Message{largest} && pull.recv() == Message{largest});
  EXPECT_EQ(pull.recv(), Message{"after"});
}

TEST_F(Wire, AnEndlessMessageEndsItsConnection) {
  // A PUB keeps no frames, so the limits can be reached without the memory.
  const std::string uri = open(Pub).bind(endpoint("ipc"));
  std::string empty_frames;
  for (int i = 0; i < 1 << 14; ++i) empty_frames += raw::frame("", 1);
  // Sent 64 times, the first reaches 2^20 frames without any bytes, and the second reaches 1 GiB
  // in only 64 frames, so each limit is tested apart from the other.
  for (const std::string& sixty_fourth :
       {empty_frames, raw::frame(std::string(16 << 20, 'x'), 1)}) {
    const Logs logs(log::Level::Error);
    const raw::Peer peer = raw::Peer::join(uri, "SUB");
    for (int i = 0; i < 64; ++i) peer.write(sixty_fourth);
    // A message that is exactly at the limit is still taken, as the answer to a PING shows.
    peer.write(raw::frame("") + ping);
    EXPECT_EQ(peer.read(pong.size()), pong);

    for (int i = 0; i < 64; ++i) peer.write(sixty_fourth);
    // This goes one step past either limit, by one more frame that announces another or by one
    // more byte.
    peer.write(raw::frame("x", 1));
    peer.read_to_end();
    EXPECT_EQ(logs.count("err=Resource limit reached"), 1);
  }
}

TEST_F(Wire, PingsAreAnsweredAndASilentPeerIsDropped) {
  // The peer, which is this thread, has the whole time-out to answer each PING.
  const auto& pull = open(Pull).set(option::HEARTBEAT_IVL, 20).set(option::HEARTBEAT_TIMEOUT, 5000);
  const Logs logs;
  const raw::Peer peer = raw::Peer::join(pull.bind(endpoint("tcp")), "PUSH");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(peer.read(ping.size()), ping);
    // The third PING is left without a PONG on purpose.
    if (i < 2) peer.write(pong);
  }
  peer.write(raw::command("\x04PING\0\x0Axyz"s) + raw::message({"data is no answer"}));
  // The answer echoes the context "xyz" from the peer's PING. An exact match also shows that no
  // further PING is sent while one is unanswered, although the interval is only 20 ms.
  EXPECT_EQ(peer.read_to_end(), "\x04\x08\x04PONGxyz");
  EXPECT_EQ(logs.count("err=Operation timed out"), 1);
}

TEST_F(Wire, OurOwnBackPressureIsNotHeldAgainstThePeer) {
  const auto& pull = open(Pull).set(option::HEARTBEAT_IVL, 20).set(option::HEARTBEAT_TIMEOUT, 700);
  const Logs logs(log::Level::Warn);
  const raw::Peer peer = raw::Peer::join(pull.bind(endpoint("tcp")), "PUSH");
  EXPECT_EQ(peer.read(ping.size()), ping);

  // The PONG is behind one message more than the queue holds, and that waits a second for room.
  std::string backlog;
  // The queue holds 256 messages by default, so number 257 has to wait. The PONG behind it is read
  // only after that second, well past the 700 ms allowed for it.
  for (int i = 0; i < 257; ++i) backlog += raw::message({std::to_string(i)});
  peer.write(backlog + pong);
  logs.wait_for("Orchestrator timed push of item to main queue failed: Timeout. Item dropped.");
  // A new PING proves that the connection outlived the wait. Only the last message was dropped;
  // the first 256 follow in order.
  EXPECT_EQ(peer.read(ping.size()), ping);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(pull.recv(), Message{std::to_string(i)});
}

TEST_F(Wire, AWriteThatWaitsIsNotIdleness) {
  const auto& push =
      open(Push).set(option::HEARTBEAT_IVL, 300).set(option::HEARTBEAT_TIMEOUT, 60'000);
  const Logs logs;
  // The send starts before there is a peer. Once one joins and does not read, 8 MiB are too much
  // to write at once and the session stays in its write.
  auto sending = push.start(push->send(Msg::copy_of(std::string(8 << 20, 'x'))));
  const raw::Peer slow = raw::Peer::join(push.bind(endpoint("ipc")), "PULL");
  must(sending.get());
  logs.wait_for("PUSH attaching connection");
  const std::size_t pings_before = logs.count("Sending PING");

  // A second peer, which is idle, serves as the clock.
  const raw::Peer idle = raw::Peer::join(push.get(option::LAST_ENDPOINT), "PULL");
  EXPECT_EQ(idle.read(ping.size()), ping);
  idle.write(pong);
  EXPECT_EQ(idle.read(ping.size()), ping);
  // Both new PINGs are the ones that the idle peer read, so the session with the blocked write
  // sent none in two intervals.
  EXPECT_EQ(logs.count("Sending PING"), pings_before + 2);
}

TEST_F(Wire, APeerCanBeSentToOnceItsHandshakeIsReported) {
  const auto& pub = open(Pub);
  const std::string uri = pub.bind(endpoint("ipc"));
  // Repeated to catch an unlucky order of events: the count is read at once, without waiting, so
  // the attachment must already be logged when the event arrives.
  for (int i = 0; i < 50; ++i) {
    const Logs logs;
    const raw::Peer peer = raw::Peer::join(uri, "SUB");
    pub.await_event(SocketEvent::HandshakeSucceeded);
    ASSERT_EQ(logs.count("PUB attaching connection"), 1);
  }
}

TEST_F(Wire, ABlockedWriteStopsNoReadAndPongsNeitherInterleaveNorPileUp) {
  const auto& dealer = open(Dealer);
  const raw::Peer peer = raw::Peer::join(dealer.bind(endpoint("ipc")), "DEALER");
  const std::string large(8 << 20, 'x');
  dealer.send({large, large});
  // Once the first bytes have arrived, the dealer is in the middle of writing a message that the
  // peer does not read.
  wait_until([&] { return peer.is_readable(); });

  constexpr int pings = 20'000;
  std::string flood;
  for (int i = 0; i < pings; ++i) flood += ping;
  peer.write(flood + raw::message({"", "read meanwhile"}));
  // The dealer gets this while its own write is still blocked, after reading all the PINGs ahead
  // of it.
  EXPECT_EQ(dealer.recv(), Message{"read meanwhile"});

  dealer.send({"end"});
  EXPECT_TRUE(peer.recv() == (Message{"", large, large}));
  // The loop ends at the first frame that is no PONG, which is the delimiter of "end".
  int pongs = 0;
  while (peer.read_frame().body == "\x04PONG") ++pongs;
  EXPECT_GT(pongs, 0);
  // Fewer than 5,000 answers to 20,000 PINGs show that they are not queued one for one behind a
  // blocked write.
  EXPECT_LT(pongs, pings / 4);
}

TEST_F(Wire, TheSendTimeoutAlsoBoundsANetworkWrite) {
  const auto& push = open(Push).set(option::SNDTIMEO, 50);
  const Logs logs;
  const raw::Peer stalled = raw::Peer::join(push.bind(endpoint("ipc")), "PULL");
  push.await_peers(1);
  // The send itself succeeds, as the session takes the message over. It is the session's write to
  // the stalled peer that exceeds 50 ms and ends the connection.
  push.send({std::string(8 << 20, 'x')});
  push.await_event(SocketEvent::Disconnected);
  EXPECT_EQ(logs.count("err=Operation timed out"), 1);
}

TEST_F(Wire, APeerGetsNoTurnBeforeItsHandshake) {
  const auto& push = open(Push);
  const std::string uri = push.bind(endpoint("tcp"));
  const raw::Peer silent = raw::Peer::connect(uri);
  // The silent peer must already have its record, or the test would pass without putting it in the
  // running for a turn.
  wait_until([&] { return push.record_count() == 2; });
  const raw::Peer healthy = raw::Peer::join(uri, "PULL");
  // If the silent peer took part in the rotation, some of these four messages would go to it and
  // not arrive here.
  for (const char* text : {"a", "b", "c", "d"}) {
    push.send({text});
    EXPECT_EQ(healthy.recv(), Message{text});
  }
}

TEST_F(Wire, AFirstMessageNeverOvertakesItsIdentity) {
  const auto& router = open(Router);
  const std::string uri = router.bind(endpoint("tcp"));
  std::vector<raw::Peer> peers;
  for (int i = 0; i < 100; ++i) {
    const std::string id = std::to_string(i);
    // The reference is used within this round only, because a later emplace_back may move the
    // elements. The vector keeps earlier peers connected.
    const raw::Peer& peer = peers.emplace_back(raw::Peer::connect(uri));
    // With everything in one write, the message is ready to be read the moment the handshake ends,
    // which leaves the router no time to learn the identity late.
    peer.write(raw::greeting() + raw::ready("REQ", id) + raw::message({"", "first"}));
    ASSERT_EQ(router.recv(), (Message{id, "first"}));
    router.send({id, "reply"});
    // Skips the router's greeting and its READY to reach the reply.
    peer.read(64);
    peer.read_frame();
    ASSERT_EQ(peer.recv(), (Message{"", "reply"}));
  }
}

/// Counts the turns that it gets on its worker from the moment `counting` is set until `peer` has
/// something to read.
Task<> count_turns(const raw::Peer& peer, const std::atomic<bool>& counting,
                   std::promise<int> turns) {
  // Both `peer` and `counting` are references and must outlive this task. Yielding after each look
  // makes the count equal to the times the worker came back to it.
  int count = 0;
  while (!peer.is_readable()) {
    if (counting) ++count;
    co_await async::yield_now();
  }
  turns.set_value(count);
}

TEST_F(Wire, ASessionReadingAFloodLetsItsWorkersOtherTasksRunEvery256Frames) {
  // A PUB keeps no frames, so nothing but the session's own turns can hold up its worker.
  const auto& pub = open(Pub);
  const raw::Peer peer = raw::Peer::join(pub.bind(endpoint("tcp")), "SUB");
  pub.await_peers(1);
  std::atomic<bool> counting = false;
  std::promise<int> turns;
  std::future<int> counted = turns.get_future();
  // The first connection's session runs on its socket's worker.
  const async::Executor worker = pub->core()->home;
  worker.spawn(count_turns(peer, counting, std::move(turns)));
  // These 16,384 frames make 64 turns of 256, of which the check asks for 48. At two bytes each
  // they are only 32 KiB, to be written while nobody reads.
  constexpr int frames = 1 << 14;
  {
    // The whole flood waits to be read when the worker goes on, with a PING behind it.
    const HeldWorker held(worker);
    std::string flood;
    for (int i = 0; i < frames; ++i) flood += raw::frame("");
    peer.write(flood + ping);
    // Set while the worker is held, so no turn from before the flood is counted.
    counting = true;
  }
  ASSERT_EQ(counted.wait_for(patience), std::future_status::ready);
  // At least one turn for each 256 frames; a session that took none would leave far fewer.
  EXPECT_GE(counted.get(), frames / 256 * 3 / 4);
  EXPECT_EQ(peer.read(pong.size()), pong);
}

using AnyStream = TransportTest;
INSTANTIATE_TEST_SUITE_P(Wire, AnyStream, testing::Values("tcp", "ipc"), TransportTest::name);

TEST_P(AnyStream, WhatAPeerSentBeforeClosingIsDeliveredEvenIfOurWriteFails) {
  const auto& dealer = open(Dealer);
  raw::Peer peer = raw::Peer::join(dealer.bind(endpoint(GetParam())), "DEALER");
  std::string burst;
  // More messages than the queue of 256 holds, so the session still has to read after the peer has
  // closed.
  for (int i = 0; i < 600; ++i) burst += raw::message({"", std::to_string(i)});
  peer.write(burst);
  dealer.await_peers(1);
  peer.close();
  for (int i = 0; i < 600; ++i) {
    // Writing to the closed peer can fail. That must not end the session before it has delivered
    // all that was sent.
    if (i < 10) dealer.send({"to nobody"});
    ASSERT_EQ(dealer.recv(), Message{std::to_string(i)});
  }
}

TEST_P(AnyStream, LingerIsNotCutShortByAPeerThatKeepsWriting) {
  const auto& dealer = open(Dealer).set(option::LINGER, -1);
  const raw::Peer peer = raw::Peer::join(dealer.bind(endpoint(GetParam())), "DEALER");
  dealer.await_peers(1);
  const std::string padding(64 << 10, 'x');
  // About 12.5 MiB in total, so much of it is still unsent when the socket is closed.
  for (int i = 0; i < 200; ++i) dealer.send({std::to_string(i), padding});
  dealer.close();
  for (int i = 0; i < 200; ++i) {
    // Three messages go in before each one that is read. A write may fail once the dealer has
    // finished, which is allowed.
    for (int j = 0; j < 3; ++j) peer.try_write(raw::message({"", "chatter"}));
    ASSERT_EQ(peer.recv().at(1), std::to_string(i));
  }
}

TEST_P(AnyStream, CorkingNeverLosesAWrite) {
  const Logs logs;
  const auto& push = open(Push).set(option::TCP_CORK, 1);
  const raw::Peer peer = raw::Peer::join(push.bind(endpoint(GetParam())), "PULL");
  push.send({"a", "b"});
  EXPECT_EQ(peer.recv(), (Message{"a", "b"}));
  // Over ipc the option cannot be set, which is logged without harming the message. Over tcp the
  // cork must also be removed, so that the last bytes are not held back.
  logs.wait_for(GetParam() == "tcp"s ? "TCP_CORK successfully unset"
                                     : "Failed to set TCP_CORK socket option");
}

}  // namespace
}  // namespace tarnel::test
