// Messages, errors, endpoints, options and the other plain values.

#include "log/utf8.hpp"
#include "message_batch.hpp"
#include "security/plain.hpp"
#include "socket/core/state.hpp"
#include "socket/patterns/trie.hpp"
#include "support/harness.hpp"
#include "throttle.hpp"
#include "transport/endpoint.hpp"

namespace tarnel::test {
namespace {

// Sharing is checked by address: equal data pointers mean the same bytes, and equal map addresses
// mean the same metadata.
TEST(Msg, ACopySharesBytesAndMetadataButNotFlags) {
  const Msg original = Msg::copy_of("hello", MsgFlags::MORE);
  const Msg copied_before_use = original;  // Copying allocates no map, so this one has its own.
  // This first access creates the map. Copies made from here on share it, while the one made
  // before gets a map of its own.
  std::ignore = original.metadata().properties();
  Msg copy = original;
  EXPECT_NE(&copied_before_use.metadata().properties(), &original.metadata().properties());
  copy.set_flags(MsgFlags::NONE);
  EXPECT_EQ(copy.view().data(), original.view().data());
  EXPECT_EQ(&copy.metadata().properties(), &original.metadata().properties());
  EXPECT_NE(&Msg().metadata().properties(), &original.metadata().properties());
  EXPECT_TRUE(original.is_more());
  // No data and empty data are distinct: a default message yields nullopt, while one built from an
  // empty string yields an empty string.
  EXPECT_EQ(Msg().data(), std::nullopt);
  EXPECT_EQ(Msg::copy_of("").data(), "");
}

/// Message `number`, of one to three frames, each naming the message and its place. Some frames
/// are too large to be copied, some have no data, and some carry metadata.
Frames numbered_message(int number) {
  Frames frames;
  // The bound is inclusive, which gives one to three frames. Message 5 has three: 5.0 is padded
  // because 5 % 5 is 0, 5.1 is plain, and 5.2 has no data because (5 + 2) % 7 is 0. The content
  // depends on the number alone, so the check can rebuild what it expects.
  for (int i = 0; i <= number % 3; ++i) {
    std::string text = fmt::format("{}.{}", number, i);
    if ((number + i) % 5 == 0) text.resize(largest_copied_frame + 1, 'x');
    // Where both rules apply, as for a sum of 35, the padded text is discarded and the frame has
    // no data.
    frames.push_back((number + i) % 7 == 0 ? Msg() : Msg::copy_of(text));
    frames.back().set_flags(MsgFlags::MORE);
  }
  // Every frame was marked MORE above; clearing it on the last one marks the end of the message.
  frames.back().set_more(false);
  if (number % 4 == 0) std::ignore = frames.front().metadata().properties();
  return frames;
}

// The counters `pushed` and `checked` run on through all rounds and number the messages, so a
// lost, repeated or reordered message shows up as a mismatch at its number.
TEST(FrameBatch, KeepsEachMessageWholeAndInOrderThroughEveryKindOfTake) {
  FrameBatch pipe;
  FrameBatch taken;
  int pushed = 0;
  int checked = 0;
  std::vector<const Metadata::Properties*> properties;  // Of each message's first frame, if any.
  const auto check_and_empty = [&](FrameBatch& batch) {
    ByteBuffer copies;
    for (std::size_t i = 0; i < batch.size(); ++i, ++checked) {
      const Frames expected = numbered_message(checked);
      const Frames frames = batch.unpack(i, copies);
      // A failed assertion returns from this lambda only, before the loop below could index past
      // the shorter of the two.
      ASSERT_EQ(frames.size(), expected.size()) << checked;
      for (std::size_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ(frames[f].data(), expected[f].data()) << checked;
        EXPECT_EQ(frames[f].flags(), expected[f].flags()) << checked;
      }
      // Comparing addresses demands that the very same map comes out, not merely an equal one.
      if (properties[checked])
        EXPECT_EQ(&frames.front().metadata().properties(), properties[checked]);
    }
    batch.clear();
  };
  // Whole takes into an empty batch, partial ones, takes into a batch that holds messages already,
  // and enough left behind at the front for the room to be reclaimed.
  for (const auto& [pushes, limit, into_empty] : {std::tuple(5, 10, true),
                                                  {7, 3, true},
                                                  {200, 90, false},
                                                  {150, 100, true},
                                                  {1, 1000, false},
                                                  {0, 1000, true}}) {
    for (int i = 0; i < pushes; ++i) {
      Frames message = numbered_message(pushed++);
      // Asking has_properties() first matters, since calling properties() on a frame without a map
      // would create one and change what is being tested.
      const bool has_properties = message.front().metadata().has_properties();
      properties.push_back(has_properties ? &message.front().metadata().properties() : nullptr);
      // The push empties `message`, so the address of its map has to be recorded before this.
      pipe.push(message);
      EXPECT_TRUE(message.empty());
    }
    if (into_empty) check_and_empty(taken);
    const std::size_t before = taken.size() + pipe.size();
    // Only the sum is checked, so the test does not depend on how many messages one take moves.
    // Nothing may vanish or be doubled on the way.
    pipe.take_some(static_cast<std::size_t>(limit), taken);
    EXPECT_EQ(taken.size() + pipe.size(), before);
  }
  // The last two rounds have a limit of 1000, which is more than all 363 messages pushed, so
  // nothing can be left in the pipe.
  EXPECT_TRUE(pipe.empty());
  check_and_empty(taken);
  EXPECT_EQ(checked, pushed);
}

TEST(DebugForms, ShowStructureButNoPayload) {
  // Payloads appear as a length only. In the string row, byte 1 is escaped by its number, while
  // byte FF, which is not valid UTF-8, becomes the replacement character. The two durations are
  // joined to cover the unit chosen for zero, which is ns.
  const std::vector<std::pair<std::string, std::string>> cases{
      {debug(Msg::copy_of("hello", MsgFlags::MORE)),
       R"(Msg { size: 5, flags: MsgFlags(MORE), data: Some("5 bytes"), metadata: Metadata { .. } })"},
      {debug(Msg()),
       "Msg { size: 0, flags: MsgFlags(0x0), data: None, metadata: Metadata { .. } }"},
      {debug(Blob("hello")), "Blob { len: 5 }"},
      {debug(Command(Stop())), "Stop"},
      {debug(SystemEvent(InprocPipePeerClosed{"name", 1, 2})), "InprocPipePeerClosed { .. }"},
      {debug(SystemEvent(ActorStarted{3, ActorType::Listener, 1})),
       "ActorStarted { handle_id: 3, actor_type: Listener, parent_id: Some(1) }"},
      {debug(SocketEvent{.kind = SocketEvent::ConnectRetried, .endpoint = "e", .interval = 1500ms}),
       R"(ConnectRetried { endpoint: "e", interval: 1.5s })"},
      {debug(100ms) + debug(0s), "100ms0ns"},
      {debug("a\"\n\x01\xFF"), "\"a\\\"\\n\\u{1}\uFFFD\""},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Named bits come first and the remainder follows as one hexadecimal number: 0xFE is COMMAND (0x2)
// plus 0xfc. Without any named bit, the number stands alone.
TEST(DebugForms, NameEachFlagAndShowTheBitsThatNoFlagNames) {
  const std::vector<std::pair<std::uint8_t, std::string>> cases{
      {0x03, "MsgFlags(MORE | COMMAND)"}, {0x04, "MsgFlags(0x4)"},  {0x05, "MsgFlags(MORE | 0x4)"},
      {0xFE, "MsgFlags(COMMAND | 0xfc)"}, {0x80, "MsgFlags(0x80)"},
  };
  for (const auto& [bits, form] : cases) EXPECT_EQ(debug(static_cast<MsgFlags>(bits)), form);
}

TEST(DebugForms, NeverShowAPassword) {
  SocketOptions options;
  must(apply_core_option_value(options, option::PLAIN_PASSWORD, "hunter2"));
  const Command command =
      UserSetOpt{option::PLAIN_PASSWORD, "hunter2", async::oneshot<Result<>>().first};
  // Both roles of the mechanism are formatted, together with the options and the command that
  // carry the password.
  for (const std::string& form :
       {debug(options), debug(command), PlainMechanism(true, "user", "hunter2").fmt(),
        PlainMechanism(false, "user", "hunter2").fmt()}) {
    EXPECT_THAT(form, testing::HasSubstr("<redacted>"));
    // The numbers 104, 117 are the bytes of "hu", which would appear if the password were printed
    // as a list of bytes instead of as text.
    EXPECT_FALSE(form.contains("hunter2") || form.contains("104, 117")) << form;
  }
}

TEST(Utf8, RefusesOverlongSurrogateAndCutSequences) {
  // The last text is U+10FFFF, the highest code point there is, so it must still pass.
  for (const char* text : {"", "plain", "é€😀", "\xF4\x8F\xBF\xBF"}) EXPECT_TRUE(is_utf8(text));
  // In order: a lone continuation byte, an overlong NUL, an overlong U+07FF, the surrogate U+D800,
  // and U+110000, the first value past the end of Unicode.
  for (const char* bytes :
       {"\x80", "\xC0\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_utf8(bytes));
  }
  // The two bytes are the start of one three-byte sequence, and together they yield one
  // replacement character, not two.
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\uFFFD");
}

TEST(ZmqError, NamesTheEndpointOnlyForTheKindsThatHaveAVariant) {
  // The first four codes map to kinds that carry the endpoint. Reset and broken pipe share one
  // kind without it, and an unreachable host falls back to the general I/O error, where the
  // endpoint is dropped.
  const std::vector<std::pair<int, std::string>> cases{
      {EACCES, "Permission denied for endpoint: e"},
      {ECONNREFUSED, "Connection refused by peer: e"},
      {EADDRINUSE, "Address already in use: e"},
      {EADDRNOTAVAIL, "Address not available: e"},
      {ECONNRESET, "Connection closed by peer or transport"},
      {EPIPE, "Connection closed by peer or transport"},
      {ETIMEDOUT, "Operation timed out"},
      {EHOSTUNREACH, "I/O error: host unreachable - No route to host (os error 113)"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(to_string(ZmqError::from_io_endpoint(IoError::from_errno(code), "e")), text);
  }
  EXPECT_EQ(to_string({ZmqError::UnsupportedOption, -1}), "Socket option not supported: -1");
  // Braces in a message must come through as they are, which they would not if the text were used
  // as a format string.
  EXPECT_EQ(to_string({ZmqError::Internal, "{}"}), "Internal library error: {}");
}

TEST(ZmqError, ShowsTheKindOfASystemErrorAndUncategorizedForACodeWithoutOne) {
  // Each text is the kind, then the system's message and number. Similar codes can differ in kind:
  // ENOSYS is unsupported, while EOPNOTSUPP is uncategorized.
  const std::vector<std::pair<int, std::string>> cases{
      {EMFILE, "uncategorized error - Too many open files (os error 24)"},
      {EOPNOTSUPP, "uncategorized error - Operation not supported (os error 95)"},
      {ENOSYS, "unsupported - Function not implemented (os error 38)"},
      {EBUSY, "resource busy - Device or resource busy (os error 16)"},
      {ELOOP,
       "filesystem loop or indirection limit (e.g. symlink loop) - Too many levels of symbolic "
       "links (os error 40)"},
      {ENOTEMPTY, "directory not empty - Directory not empty (os error 39)"},
      {EXDEV, "cross-device link or rename - Invalid cross-device link (os error 18)"},
      {EFBIG, "file too large - File too large (os error 27)"},
      {EMLINK, "too many links - Too many links (os error 31)"},
      {E2BIG, "argument list too long - Argument list too long (os error 7)"},
      {ETXTBSY, "executable file busy - Text file busy (os error 26)"},
      {ESPIPE, "seek on unseekable file - Illegal seek (os error 29)"},
      {ESTALE, "stale network file handle - Stale file handle (os error 116)"},
      {EDQUOT, "filesystem quota exceeded - Disk quota exceeded (os error 122)"},
      {EDEADLK, "deadlock - Resource deadlock avoided (os error 35)"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(to_string(ZmqError::from(IoError::from_errno(code))), "I/O error: " + text);
    // None of these codes has a variant with an endpoint, so passing "e" must leave the text
    // unchanged.
    EXPECT_EQ(to_string(ZmqError::from_io_endpoint(IoError::from_errno(code), "e")),
              "I/O error: " + text);
  }
  // The raw string needs the delimiter x, because the expected text itself contains a closing
  // parenthesis followed by a quote.
  EXPECT_EQ(
      debug(ZmqError::from(IoError::from_errno(ENOSYS))),
      R"x(IoError { kind: Unsupported, message: "Function not implemented (os error 38)" })x");
  EXPECT_EQ(debug(ZmqError::from(IoError::from_errno(4095))),
            R"x(IoError { kind: Uncategorized, message: "Unknown error 4095 (os error 4095)" })x");
  // An error built from a kind and a text has no system number to append.
  EXPECT_EQ(to_string(ZmqError::from(IoError{IoErrorKind::Other, "a text of its own"})),
            "I/O error: other error - a text of its own");
}

TEST(Endpoint, ChecksOnlyTheSchemeAndThatSomethingFollows) {
  // The split is at the first separator, and the rest is taken as the address without further
  // parsing.
  EXPECT_EQ(parse_endpoint("tcp://a://b")->address, "a://b");
  EXPECT_EQ(parse_endpoint("ipc://relative/sock")->transport, Endpoint::Ipc);
  EXPECT_EQ(parse_endpoint("inproc://name")->address, "name");
  // The s suffix keeps the embedded NULs, which a plain literal would cut off. Rejected are a
  // missing address, a NUL in it, and text without any scheme separator.
  for (const auto& text :
       {"tcp://"s, "inproc://"s, "inproc://a\0b"s, "ipc://\0"s, "host:1"s, ""s}) {
    EXPECT_EQ(parse_endpoint(text).error(), ZmqError(ZmqError::InvalidEndpoint, text));
  }
  // Schemes are case-sensitive, and an empty one counts as an unsupported transport, not as a
  // malformed endpoint.
  for (const char* text : {"TCP://host:1", "udp://host:1", "://x"}) {
    EXPECT_EQ(parse_endpoint(text).error(), ZmqError(ZmqError::UnsupportedTransport, text));
  }
}

TEST(ReconnectState, DoublesUpToTheCapAndSaturates) {
  ReconnectState capped;
  // The fourth delay would be 8s and is held at the cap of 5s.
  for (const Duration expected : {1s, 2s, 4s, 5s, 5s}) {
    EXPECT_EQ(capped.on_connection_failure(1s, 5s), expected);
  }
  ReconnectState worn;
  // With the counter at its maximum the exponent stops at 31, so 1s becomes 2^31 seconds. A cap of
  // 0s means no cap.
  worn.attempt_count = 4'294'967'295;
  EXPECT_EQ(worn.on_connection_failure(1s, 0s), 2'147'483'648s);
  // Here the product is about 4.6e18 ms, which Duration cannot hold, so the result is its maximum.
  EXPECT_EQ(worn.on_connection_failure(2'147'483'647ms, 0s), Duration::max());
  // The counter stays at its maximum; wrapping to zero would start the back-off again from the
  // shortest delay.
  EXPECT_EQ(worn.attempt_count, 4'294'967'295);
  // Adding the maximum delay to the current time must not wrap round into the past.
  EXPECT_GT(worn.next_attempt_time, Clock::now());
}

TEST(Throttle, YieldsAfterARunInOneDirectionOrALargeImbalance) {
  AdaptiveThrottle one_way(true);
  // Counting from 1 makes messages 256 and 512 the ones that yield, and none between them.
  for (int i = 1; i <= 512; ++i)
    ASSERT_EQ(one_way.record_inbound().should_throttle(), i % 256 == 0);

  AdaptiveThrottle balanced(true);
  // Strict alternation keeps the imbalance at one message or none and ends each run at once, so
  // neither rule may ever apply.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(balanced.record_inbound().should_throttle());
    ASSERT_FALSE(balanced.record_outbound().should_throttle());
  }

  // A base probability of a quarter is certainty in the direction that is biased fivefold.
  EXPECT_EQ(power_curve_strategy({}, 0.0, 3'788'800), 0.25);
  // Repeating with fresh throttles tells certainty from luck: at an unbiased quarter, a hundred
  // successes in a row would be practically impossible.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(AdaptiveThrottle(true, {.step = 3'788'800}).record_inbound().should_throttle());
    EXPECT_TRUE(AdaptiveThrottle(false, {.step = 3'788'800}).record_outbound().should_throttle());
  }
}

TEST(Throttle, AHighThresholdAtOrBelowTheLowOneYieldsAnywhereBeyondTheLow) {
  // These values leave no range between the thresholds for a curve. The imbalances lie 1000, 1001
  // and 1000.5 away from the second argument: the first is not beyond the low threshold, the other
  // two are.
  for (const std::uint32_t high : {0U, 999U, 1000U}) {
    const ThrottleConfig config{.low_threshold = 1000, .high_threshold = high};
    EXPECT_EQ(power_curve_strategy(config, 0.0, 1000), 0.0) << high;
    EXPECT_EQ(power_curve_strategy(config, 0.0, -1001), 1.0) << high;
    EXPECT_EQ(power_curve_strategy(config, 500.5, 1501), 1.0) << high;
  }
}

TEST(SubscriptionTrie, CountsSubscriptionsAndMatchesByPrefix) {
  SubscriptionTrie trie;
  EXPECT_FALSE(trie.matches(""));
  for (const char* topic : {"AB", "AB", "ABCD", "X"}) trie.subscribe(topic);
  // "A" lies on the path to "AB" but was never subscribed itself, so it neither matches nor can be
  // removed, and the attempt must not disturb "AB".
  EXPECT_FALSE(trie.matches("A") || trie.unsubscribe("A") || trie.unsubscribe("Q"));
  // Only the removal of the last subscription returns true. "AB" was subscribed twice, so it still
  // matches after this.
  EXPECT_FALSE(trie.unsubscribe("AB"));
  EXPECT_TRUE(trie.matches("ABX"));
  EXPECT_THAT(trie.get_all_topics(), testing::UnorderedElementsAre("AB", "ABCD", "X"));
  EXPECT_TRUE(trie.unsubscribe("AB"));
  // The longer "ABCD" keeps the path through "AB" alive, but that path no longer counts as a
  // match.
  EXPECT_FALSE(trie.matches("ABX") || trie.unsubscribe("AB"));
  EXPECT_TRUE(trie.matches("ABCD"));
}

TEST(SubscriptionTrie, AVeryLongTopicOverflowsNoStack) {
  // This makes about a million levels, so a walk or a destructor that recursed once per level
  // would exhaust the stack.
  const std::string topic(1 << 20, '\0');
  SubscriptionTrie trie;
  trie.subscribe(topic);
  trie.subscribe("");
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes. The empty topic belongs
  // to the root and is listed first.
  EXPECT_TRUE(trie.get_all_topics() == (std::vector{""s, topic}));
}

using Options = SocketTest;

TEST_F(Options, IntegersKeepToTheirRangesAndReadBack) {
  using namespace option;
  struct Row {
    std::int32_t id;
    std::int32_t initial;
    // Pairs of the value given and the value read back, which differ where the socket adjusts it:
    // SNDHWM turns -5 into 0, and TCP_CORK turns 2 into 0.
    std::vector<std::pair<std::int32_t, std::int32_t>> set_and_read;
    std::vector<std::int32_t> refused;
  };
  // The order within a row matters: AUTO_DELIMITER, once set to 0, still reads 0 after a 1.
  const std::vector<Row> rows{
      {LINGER, 0, {{-1, -1}, {INT32_MAX, INT32_MAX}, {0, 0}}, {-2}},
      {RECONNECT_IVL, 1000, {{-1, 0}, {0, 0}, {1, 1}}, {-2}},
      {RECONNECT_IVL_MAX, 0, {{0, 0}, {1500, 1500}}, {-1}},
      {SNDHWM, 256, {{-5, 0}, {7, 7}}, {}},
      {RCVHWM, 256, {{-5, 0}, {8, 8}}, {}},
      {RCVTIMEO, -1, {{0, 0}, {-1, -1}, {9, 9}}, {-2}},
      {SNDTIMEO, -1, {{0, 0}, {-1, -1}, {10, 10}}, {-2}},
      {TCP_KEEPALIVE, 0, {{-1, -1}, {1, 1}}, {-2, 2}},
      {TCP_KEEPALIVE_IDLE, 0, {{0, 0}, {INT32_MAX, INT32_MAX}}, {-1}},
      {TCP_KEEPALIVE_CNT, 0, {{0, 0}, {11, 11}}, {-1}},
      {TCP_KEEPALIVE_INTVL, 0, {{0, 0}, {12, 12}}, {-1}},
      {HEARTBEAT_IVL, 0, {{0, 0}, {13, 13}}, {-1}},
      {HEARTBEAT_TIMEOUT, 0, {{0, 0}, {14, 14}}, {-1}},
      {HANDSHAKE_IVL, 0, {{0, 0}, {15, 15}}, {-1}},
      {MAX_CONNECTIONS, 1024, {{-1, -1}, {1, 1}}, {0, -2}},
      {TCP_CORK, 0, {{2, 0}, {1, 1}}, {}},
      {ROUTER_MANDATORY, 0, {{2, 0}, {1, 1}}, {}},
      {AUTO_DELIMITER, 1, {{1, 1}, {0, 0}, {1, 0}}, {}},
  };
  // A router is used because ROUTER_MANDATORY is unsupported on a dealer.
  const auto& socket = open(SocketType::Router);
  for (const auto& [id, initial, set_and_read, refused] : rows) {
    SCOPED_TRACE(id);
    EXPECT_EQ(socket.get(id), to_bytes(initial));
    for (const auto& [given, read] : set_and_read) {
      EXPECT_EQ(socket.set(id, given).get(id), to_bytes(read));
    }
    // These have the wrong length for a four-byte integer: zero, two and eight bytes.
    std::vector<std::string> bad_values{"", "12", "12345678"};
    for (const std::int32_t value : refused) bad_values.push_back(to_bytes(value));
    for (const std::string& value : bad_values) {
      EXPECT_EQ(socket.run(socket->set_option(id, value)), fail(ZmqError::InvalidOptionValue, id));
    }
    // A refused value must leave the last accepted one in place.
    EXPECT_EQ(socket.get(id), to_bytes(set_and_read.back().second));
  }
}

TEST_F(Options, TheOthersAnswerWithTheirOwnErrors) {
  using namespace option;
  const auto& socket = open(SocketType::Dealer);
  const auto set = [&](int id, std::string value) {
    return outcome(socket.run(socket->set_option(id, std::move(value))));
  };
  const auto get = [&](int id) { return outcome(socket.run(socket->get_option(id))); };

  EXPECT_EQ(socket.get(TYPE), "\x04\0\0\0"s);
  EXPECT_EQ(socket.get(LAST_ENDPOINT), "");
  // The value has the right length, so the refusal is about the option itself. A known option that
  // cannot be set is unsupported, while an unknown number such as 999 is invalid.
  EXPECT_EQ(set(TYPE, "1234"), "UnsupportedOption(16)");
  EXPECT_EQ(set(SUBSCRIBE, "a"), "UnsupportedOption(6)");
  EXPECT_EQ(get(ROUTER_MANDATORY), "UnsupportedOption(33)");
  EXPECT_EQ(set(999, ""), "InvalidOption(999)");
  EXPECT_EQ(get(ROUTING_ID), R"(Internal("Option ROUTING_ID not set"))");
  EXPECT_EQ(get(PLAIN_SERVER), R"(Internal("Option PLAIN_SERVER not set"))");
  // An identity may have at most 255 bytes, so this is one too many and the next line is the
  // longest allowed.
  EXPECT_EQ(set(ROUTING_ID, std::string(256, 'x')), "InvalidOptionValue(5)");
  EXPECT_EQ(socket.set(ROUTING_ID, std::string(255, 'x')).get(ROUTING_ID).size(), 255);
  EXPECT_EQ(set(ZAP_DOMAIN, "\xFF"), "InvalidOptionValue(55)");
  EXPECT_EQ(socket.set(PLAIN_USERNAME, "é").get(PLAIN_USERNAME), "é");
  // Any set value ends the "not set" error seen above, but 7 does not switch the server role on
  // and reads back as 0.
  EXPECT_EQ(socket.set(PLAIN_SERVER, 7).get(PLAIN_SERVER), to_bytes(0));
  EXPECT_EQ(get(PLAIN_PASSWORD), R"(PermissionDenied("PLAIN_PASSWORD is write-only"))");
}

}  // namespace
}  // namespace tarnel::test
