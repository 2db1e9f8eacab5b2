// The context, the socket core and the in-process transport.

#include "runtime/actor_drop_guard.hpp"
#include "sessionx/iface.hpp"
#include "socket/core/command_loop.hpp"
#include "socket/core/socket_core.hpp"
#include "support/harness.hpp"

namespace tarnel::test {
namespace {

using enum SocketType;
using Core = SocketTest;

// The refusal test runs once for each type listed here, so a type left out of this array gets no
// such check.
constexpr std::array all_types{Pub, Sub, Req, Rep, Dealer, Router, Push, Pull};

// Reads on to the next stop event and throws away what comes before it, including the error that a
// lagging receiver yields in place of lost events. What it skips is gone, so successive calls walk
// forward through the stops, and a caller that wants one actor's stop repeats the call until the
// handle matches.
ActorStopping next_stop(EventReceiver& events) {
  std::optional<ActorStopping> stop;
  wait_until([&] {
    while (const auto event = events.try_recv()) {
      if (!*event || !std::holds_alternative<ActorStopping>(**event)) continue;
      stop = std::get<ActorStopping>(**event);
      return true;
    }
    return false;
  });
  return *stop;
}

TEST(Handles, StartAtOneAndAreNeverZeroNorPastWhatTheEventBusTellsApart) {
  // A forked child has only the thread that forked. This style starts the test program afresh for
  // each expected death instead of going on from the fork, so other threads of the parent do not
  // matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Context context;
  EXPECT_EQ(context.next_handle(), 1);
  EXPECT_EQ(context.next_handle(), 2);
  // The limit itself is never handed out: a counter that starts at the limit less one gives that
  // number once, and the next call ends the process. A counter that stands at zero or at the
  // type's maximum dies on its first call.
  HandleCounter last(EventBus::handle_limit - 1);
  EXPECT_EQ(last.next(), EventBus::handle_limit - 1);
  EXPECT_DEATH(last.next(), "run out of handles");
  EXPECT_DEATH(HandleCounter(std::numeric_limits<Handle>::max()).next(), "run out of handles");
  EXPECT_DEATH(HandleCounter(0).next(), "run out of handles");
}

TEST_F(Core, AnActorThatIsDroppedReportsThatItWasAborted) {
  // Subscribed before the guard exists, so that its stop event cannot come too early to be heard.
  auto events = context_.event_bus().subscribe();
  {
    // The guard leaves its scope without a call to `finish`, which is what makes its destructor
    // report an abort.
    const ActorDropGuard guard(context_, 7, ActorType::Session, 1, "uri");
  }
  EXPECT_EQ(next_stop(events).error, ZmqError(ZmqError::Internal, "Actor task cancelled/aborted"));
  // The guard's end leaves the wait group's count at one. The test stands in for whoever lowers
  // it, and one `done` must bring it to zero.
  context_.wait_group().done();
  EXPECT_EQ(context_.wait_group().count(), 0);
}

// 2000 rounds publish two events each: one from a handle unknown to the socket, one from a session
// that names the socket as its parent. That is far more than the bus holds, so a core that had to
// read them all would lag and shut down. The two messages received afterwards show that it runs
// on.
TEST_F(Core, NeitherStrangersNorItsOwnChildrenMakeASocketLag) {
  const auto& pull = open(Pull);
  const auto& push = open(Push);
  const std::string uri = link(pull, push, "tcp");
  // Subscribed after the link is up, so that the 4000 events published below are the only ones it
  // misses or holds. It does not filter, so it shows that the flood was large enough: it must have
  // skipped exactly what exceeds the bus's capacity.
  auto plain = context_.event_bus().subscribe();

  // While its worker is held, the core reads no event.
  auto [reply_tx, reply_rx] = async::oneshot<Result<Msg>>();
  // Mailed before the worker is held and answered only once the message "release" arrives, after
  // the flood. The core thus has a receive outstanding throughout.
  pull.socket().mailbox.try_send(UserRecv{reply_tx});
  {
    const HeldWorker held(pull->core()->home);
    for (Handle id = 1000; id < 3000; ++id) {
      context_.event_bus().publish(SocketClosing{id});
      context_.event_bus().publish(ActorStarted{id, ActorType::Session, pull.handle()});
    }
  }
  push.send({"release"});
  EXPECT_EQ(pull.run(next_of(std::move(reply_rx)))->value().view(), "release");

  push.send({"still here"});
  EXPECT_EQ(pull.recv(), Message{"still here"});
  EXPECT_EQ(plain.try_recv()->error().skipped, 4000 - EventBus::capacity);
}

// `lagging` subscribes before the 300 events and nobody reads it, so it has already lost events
// when the command loop gets it. `events` subscribes after them, so the core's stop is the first
// that it can find.
TEST_F(Core, ARunningCoreThatLagsShutsDownAndSaysWhy) {
  auto [mailbox_tx, mailbox_rx] = context_.new_mailbox();
  const auto core =
      std::make_shared<SocketCore>(context_, mailbox_tx, runtime_.next_executor(),
                                   CoreState{99, Pull, std::make_shared<const SocketOptions>()});
  auto lagging = context_.event_bus().subscribe();
  for (int i = 0; i < 300; ++i) context_.event_bus().publish(SocketClosing{1000});
  auto events = context_.event_bus().subscribe();
  spawn_command_loop(create_pattern(core), mailbox_rx, std::move(lagging));
  EXPECT_EQ(next_stop(events).error, ZmqError(ZmqError::Internal, "SocketCore: Event bus lagged"));
}

// A lag ends a running core with an error, but one that is already lingering has to finish its
// linger and stop without an error. The test needs a linger that cannot end by itself: it has no
// limit, and 8 MiB are under way to a peer that does not read yet.
TEST_F(Core, ALagWhileLingeringIsOnlyReported) {
  const Logs logs;
  auto [mailbox_tx, mailbox_rx] = context_.new_mailbox();
  SocketOptions options;
  options.linger.reset();
  options.socket_type_name = "PUSH";
  const Handle handle = context_.next_handle();
  const auto core = std::make_shared<SocketCore>(
      context_, mailbox_tx, runtime_.next_executor(),
      CoreState{handle, Push, std::make_shared<const SocketOptions>(std::move(options))});
  const std::shared_ptr<ISocket> pattern = create_pattern(core);
  auto stops = context_.event_bus().subscribe();
  // This core hears of every event of the context, and holds only so many.
  spawn_command_loop(pattern, std::move(mailbox_rx), context_.event_bus().subscribe());
  const TestSocket push(runtime_, {pattern, mailbox_tx});
  const raw::Peer stalled = raw::Peer::join(push.bind(endpoint("ipc")), "PULL");
  push.await_peers(1);
  push.send({std::string(8 << 20, 'x')});
  push.close();
  // The flood must not start before this line is logged. A core that lagged while still running
  // would take the other path and stop with an error.
  logs.wait_for("Starting infinite LINGER.");
  {
    // With its worker held, the core cannot read between two events, so one event more than the
    // capacity is certain to overrun its receiver.
    const HeldWorker held(core->home);
    const Handle stranger = context_.next_handle();
    for (std::size_t i = 0; i <= EventBus::capacity; ++i) {
      context_.event_bus().publish(SocketClosing{stranger});
    }
  }
  logs.wait_for("System event bus lagged for SocketCore!");

  // Reading takes away what the linger waits for, so the shutdown can end. The session may
  // announce its own stop first, hence the loop that looks for the socket's handle.
  stalled.read_to_end();
  ActorStopping stop = next_stop(stops);
  while (stop.handle_id != handle) stop = next_stop(stops);
  EXPECT_EQ(stop.error, std::nullopt);
}

Task<> nothing() { co_return; }

Task<> join(async::JoinHandle task) { std::ignore = co_await task.join(); }

// No stop event is ever published for this listener, so the record can go only because the core
// notices that the task has ended. The monitor must still report the endpoint as closed, and the
// clean-up must happen once.
TEST_F(Core, TheReaperClearsTheRecordOfAListenerThatEndedUnannounced) {
  const Logs logs;
  const auto& socket = open(Pull);
  // A task that has ended stands for a listener whose stop event was lost.
  const async::JoinHandle ended = runtime_.spawn(nothing());
  // The task must have ended before the record is added, so that the record describes a finished
  // listener from the start.
  runtime_.block_on(join(ended));
  const std::string uri = "tcp://127.0.0.1:1";
  socket->core()->core_state.write()->add_listener(
      {.mailbox = context_.new_mailbox().first,
       .task_handle = ended,
       .endpoint_type = EndpointType::Listener,
       .endpoint_uri = uri,
       .handle_id = context_.next_handle(),
       .connection_iface = std::make_shared<DummyConnection>()});
  EXPECT_EQ(socket.await_event(SocketEvent::Closed).endpoint, uri);
  EXPECT_EQ(socket.record_count(), 0);
  EXPECT_EQ(logs.count("Reaper cleaning up zombie endpoint"), 1);
}

/// Stands for a child whose stop event its core never reads. Told to stop, it announces its end
/// and at once publishes more events than a core that hears of every event holds. It runs on the
/// core's worker, so the core reads nothing in between.
Task<> stop_unheard(Context context, MailboxReceiver mailbox, ActorDropGuard guard) {
  // The result is ignored because the wait ends in the same way whether a command arrives or the
  // mailbox closes.
  std::ignore = co_await mailbox.recv();
  // The stop has to be published before the flood. Then it is among the oldest events, and the
  // capacity plus one that follow push it out of an unread receiver. Published last, it would be
  // the newest and would still be there.
  guard.finish(std::nullopt);
  const Handle stranger = context.next_handle();
  for (std::size_t i = 0; i <= EventBus::capacity; ++i) {
    context.event_bus().publish(SocketClosing{stranger});
  }
}

/// The record that a core keeps of its listener or session `child` while it runs.
void add_record(const Context& context, SocketCore& core, ActorType type, Handle child,
                const MailboxSender& mailbox, const async::JoinHandle& task) {
  const std::string uri = "tcp://127.0.0.1:1";
  // The two kinds of record differ in how an end can show. A listener's carries the handle of its
  // task, while a session's gets no handle, only the mailbox, whose receiver goes when the task
  // ends.
  if (type == ActorType::Listener) {
    core.core_state.write()->add_listener(
        {.mailbox = mailbox,
         .task_handle = task,
         .endpoint_type = EndpointType::Listener,
         .endpoint_uri = uri,
         .handle_id = child,
         .connection_iface = std::make_shared<DummyConnection>()});
    return;
  }
  // Only the sending half is kept; the receiving half is destroyed with the temporary pair. The
  // record needs a pipe, but no message is sent through it.
  const PipeSender pipe = async::channel<Frames>(1).first;
  const PipeIds ids{context.next_handle(), context.next_handle()};
  core.core_state.write()->add_connection(uri,
                                          {.mailbox = mailbox,
                                           .endpoint_type = EndpointType::Session,
                                           .endpoint_uri = uri,
                                           .pipe_ids = ids,
                                           .handle_id = child,
                                           .connection_iface = std::make_shared<ScaConnectionIface>(
                                               mailbox, child, pipe, ids.write, std::nullopt)},
                                          pipe);
}

// Closing the socket tells the child to stop, the child's stop event is pushed out by the flood,
// and the core sees a lag instead. It must then find out for itself that the child has gone, or
// the shutdown would wait for an event that never comes. The single clean-up in the log shows that
// it took this way.
TEST_F(Core, AShutdownEndsThoughTheStopEventOfAChildIsLost) {
  for (const ActorType type : {ActorType::Listener, ActorType::Session}) {
    SCOPED_TRACE(debug(type));
    const Logs logs;
    auto stops = context_.event_bus().subscribe();
    auto [mailbox_tx, mailbox_rx] = context_.new_mailbox();
    const Handle handle = context_.next_handle();
    const auto core = std::make_shared<SocketCore>(
        context_, mailbox_tx, runtime_.next_executor(),
        CoreState{handle, Pull, std::make_shared<const SocketOptions>()});
    const std::shared_ptr<ISocket> pattern = create_pattern(core);
    spawn_command_loop(pattern, std::move(mailbox_rx), context_.event_bus().subscribe());
    const TestSocket pull(runtime_, {pattern, mailbox_tx});

    const Handle child = context_.next_handle();
    auto [child_tx, child_rx] = context_.new_mailbox();
    ActorDropGuard guard(context_, child, type, handle, "tcp://127.0.0.1:1");
    const async::JoinHandle task =
        core->home.spawn(stop_unheard(context_, std::move(child_rx), std::move(guard)));
    // The record must be there before the close, since it is what makes the shutdown tell this
    // child to stop and wait for its end.
    add_record(context_, *core, type, child, child_tx, task);

    pull.close();
    logs.wait_for("System event bus lagged for SocketCore!");
    ActorStopping stop = next_stop(stops);
    while (stop.handle_id != handle) stop = next_stop(stops);
    EXPECT_EQ(stop.error, std::nullopt);
    EXPECT_EQ(logs.count("Reaper cleaning up zombie endpoint"), 1);
  }
}

// The first monitor event is the failed bind, although a refused connect came before it: the
// connect to an unsupported transport leaves no event. Unbinding an unknown address is an error,
// whereas disconnecting from an unknown one succeeds and changes nothing.
TEST_F(Core, ABadEndpointIsRefusedAndReportedToTheMonitor) {
  const auto& socket = open(Pull);
  EXPECT_EQ(outcome(socket.run(socket->connect("udp://x"))), R"(UnsupportedTransport("udp://x"))");
  EXPECT_EQ(outcome(socket.run(socket->bind("nonsense"))), R"(InvalidEndpoint("nonsense"))");
  EXPECT_EQ(
      debug(socket.next_event()),
      R"(BindFailed { endpoint: "nonsense", error_msg: "Invalid endpoint format: nonsense" })");
  EXPECT_EQ(outcome(socket.run(socket->unbind("tcp://127.0.0.1:1"))),
            R"(InvalidArgument("Listener endpoint not found for unbind: tcp://127.0.0.1:1"))");
  EXPECT_EQ(outcome(socket.run(socket->unbind("inproc://a"))),
            R"(InvalidArgument("Inproc name 'a' not bound by this socket"))");
  EXPECT_EQ(outcome(socket.run(socket->disconnect("inproc://"))),
            R"(InvalidEndpoint("inproc://"))");
  EXPECT_EQ(outcome(socket.run(socket->disconnect("tcp://127.0.0.1:1"))), "ok");
  EXPECT_EQ(socket.record_count(), 0);
}

TEST_F(Core, CommandsAreRefusedDuringTheShutdownAndUndeliverableAfterIt) {
  const auto& push = open(Push);
  // An unlimited linger and an unread 8 MiB message keep the socket in its shutdown for as long as
  // the test needs. A further `close` succeeds in that state, while other commands are refused.
  push.set(option::LINGER, -1);
  const raw::Peer stalled = raw::Peer::join(push.bind(endpoint("ipc")), "PULL");
  push.send({std::string(8 << 20, 'x')});
  push.close();

  const std::string refused = R"(InvalidState("Socket is shutting down"))";
  EXPECT_EQ(outcome(push.run(push->bind("inproc://a"))), refused);
  EXPECT_EQ(outcome(push.run(push->get_option(option::TYPE))), refused);
  EXPECT_EQ(outcome(push.run(push->close())), "ok");
  stalled.read_to_end();
  // The shutdown goes on after the peer has read everything. Only when the core has let go of its
  // mailbox does a command fail to be delivered rather than be refused.
  wait_until([&] { return push.socket().mailbox.is_abandoned(); });
  EXPECT_EQ(outcome(push.run(push->close())), R"(Internal("Mailbox send error"))");
}

// What a type can never do is refused for that reason even after the close, so a SUB's send does
// not mention closing. A PUSH without a peer that may not wait reports that it has no room. The
// types that the map leaves out, REQ, REP, DEALER and ROUTER, refuse both ways because they are
// closing.
TEST_F(Core, EachTypeRefusesWhatItLacksAndEverythingAfterClose) {
  const std::string closing = R"(InvalidState("Socket is closing"))";
  const std::map<SocketType, std::pair<std::string, std::string>> send_and_recv{
      {Pub, {closing, R"(InvalidState("PUB sockets cannot receive messages"))"}},
      {Sub, {R"(InvalidState("SUB sockets cannot send data messages"))", closing}},
      {Push,
       {"ResourceLimitReached", R"(UnsupportedFeature("PUSH sockets cannot receive messages"))"}},
      {Pull, {R"(InvalidState("PULL sockets cannot send messages"))", closing}},
  };
  for (const SocketType type : all_types) {
    const auto& socket = open(type);
    socket.close();
    const auto [send, recv] =
        send_and_recv.contains(type) ? send_and_recv.at(type) : std::pair(closing, closing);
    EXPECT_EQ(outcome(socket.try_send_frame("x", false)), send) << debug(type);
    EXPECT_EQ(outcome(socket.recv_frame()), recv) << debug(type);
  }
}

TEST_F(Core, CloseEndsEveryWaitingReceiveEvenWhileLingering) {
  for (const SocketType type : {Sub, Req, Rep, Dealer, Router, Pull}) {
    const auto& socket = open(type);
    socket.set(option::LINGER, -1);
    const raw::Peer peer = raw::Peer::join(socket.bind(endpoint("ipc")), "DEALER");
    // A REQ may receive only after it has sent a request. Without the question its receive would
    // be refused at once instead of waiting.
    if (type == Req) socket.send_frames({"question"});
    auto waiting = socket.start(socket->recv_multipart());
    EXPECT_FALSE(waiting.is_done());
    socket.close();
    EXPECT_EQ(outcome(waiting.get()),
              type == Req ? "ConnectionClosed"
                          : R"x(Internal("Orchestrator: Main receive queue closed (inf wait)"))x");
  }
}

TEST_F(Core, CloseEndsEverySendThatWaitsForAPeer) {
  const std::map<SocketType, std::string> texts{
      {Push, "Socket terminated"},
      {Req, "Socket terminated while waiting for peer"},
      {Dealer, "Socket is closing while trying to queue"}};
  for (const auto& [type, text] : texts) {
    const auto& socket = open(type);
    socket.set(option::SNDHWM, 1);
    // A DEALER queues messages while it has no peer, so with room for one the first send succeeds
    // and only the second waits. PUSH and REQ wait for the peer itself and need no such filling.
    if (type == Dealer) socket.send({"fills the queue"});
    auto waiting = socket.start(socket->send(Msg()));
    socket.close();
    EXPECT_EQ(waiting.get(), fail(ZmqError::InvalidState, text));
  }
}

TEST_F(Core, CloseEndsEverySendThatWaitsForRoomEvenWhileLingering) {
  // The first frame doubles as the address: a ROUTER picks the peer by it, and the raw peer below
  // joins under that identity. To the other types it is simply a frame.
  const Message large{"peer", std::string(4 << 20, 'x')};
  for (const SocketType type : {Pub, Dealer, Router, Push}) {
    const auto& socket = open(type);
    socket.set(option::LINGER, -1).set(option::SNDHWM, 1);
    const raw::Peer stalled = raw::Peer::join(socket.bind(endpoint("ipc")), "DEALER", "peer");
    socket.await_peers(1);
    // With a high-water mark of 1 and a peer that does not read, two sends of 4 MiB each are taken
    // and the third waits. Its outcome is ignored, since the point is that `get` returns although
    // the linger has no end.
    socket.send(large);
    socket.send(large);
    auto waiting = socket.start(socket->send_multipart(to_frames(large)));
    EXPECT_FALSE(waiting.is_done());
    socket.close();
    std::ignore = waiting.get();
  }
}

TEST_F(Core, ASendOrReceiveFromTheMailboxHoldsUpNoCommandAndEndsAtClose) {
  const auto& pull = open(Pull);
  const auto& push = open(Push);
  // Neither can finish: nothing comes to be received, and there is no peer to send to. The send
  // answers nobody; the receive mailed after it waits its turn, so its refusal is the send's end.
  auto [received_tx, received_rx] = async::oneshot<Result<Msg>>();
  auto [after_send_tx, after_send_rx] = async::oneshot<Result<Msg>>();
  pull.socket().mailbox.try_send(UserRecv{received_tx});
  push.socket().mailbox.try_send(UserSend{Msg::copy_of("x")});
  push.socket().mailbox.try_send(UserRecv{after_send_tx});
  // A bind is a command to the same core, so its answer shows that the mailed send and receive,
  // still unfinished, do not block the command loop.
  for (const TestSocket* socket : {&pull, &push}) socket->bind(endpoint("tcp"));
  // A PUSH refuses a receive as soon as it looks at it. That no answer is there yet means the
  // receive is still queued behind the waiting send.
  EXPECT_FALSE(after_send_rx.try_recv());
  for (const TestSocket* socket : {&pull, &push}) socket->close();
  EXPECT_EQ(outcome(*pull.run(next_of(std::move(received_rx)))),
            R"x(Internal("Orchestrator: Main receive queue closed (inf wait)"))x");
  EXPECT_EQ(outcome(*push.run(next_of(std::move(after_send_rx)))),
            R"(UnsupportedFeature("PUSH sockets cannot receive messages"))");
}

// Turns results of different types into text, so that receives and sends fit into one table of
// cases.
template <class T>
Task<std::string> outcome_of(Task<Result<T>> operation) {
  co_return outcome(co_await operation);
}

// Both parameters are taken by value, so the coroutine's frame owns them after the spawning
// statement has ended.
Task<> fulfil(std::promise<std::string> promise, Task<std::string> operation) {
  promise.set_value(co_await operation);
}

// The test holds the core's write lock while another worker runs the operation. An operation that
// needed the lock would not finish, and the bounded wait on the future turns that into a failure
// instead of a hang.
TEST_F(Core, SendsAndReceivesReadTheirOptionsWithoutTheCoresLock) {
  struct Case {
    SocketType type;
    std::int32_t option;
    std::function<Task<std::string>(ISocket&)> operation;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {Pull, option::RCVTIMEO, [](ISocket& socket) { return outcome_of(socket.recv()); },
       "ResourceLimitReached"},
      {Push, option::SNDTIMEO, [](ISocket& socket) { return outcome_of(socket.send(Msg())); },
       "ResourceLimitReached"},
      {Dealer, option::SNDTIMEO, [](ISocket& socket) { return outcome_of(socket.send(Msg())); },
       "ok"},
      {Router, option::ROUTER_MANDATORY,
       [](ISocket& socket) {
         return outcome_of(socket.send_multipart(to_frames({"nobody", "x"})));
       },
       R"x(HostUnreachable("Peer with identity Blob { len: 6 } not found (ROUTER_MANDATORY)"))x"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(debug(test.type));
    const auto& socket = open(test.type);
    // Options go through the core, so they are set before the lock is taken. A time-out of 0 makes
    // a receive without messages or a send without a peer fail at once; the DEALER still succeeds
    // because it can queue.
    socket.set(test.option, test.option == option::ROUTER_MANDATORY ? 1 : 0);
    // The core's own task may wait for the lock meanwhile, so the operation runs elsewhere.
    async::Executor elsewhere = runtime_.next_executor();
    while (elsewhere == socket->core()->home) elsewhere = runtime_.next_executor();
    std::promise<std::string> promise;
    std::future<std::string> result = promise.get_future();
    const auto locked = socket->core()->core_state.write();
    elsewhere.spawn(fulfil(std::move(promise), test.operation(*socket.socket().isocket)));
    ASSERT_EQ(result.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(result.get(), test.outcome);
  }
}

using AnyTransport = TransportTest;
INSTANTIATE_TEST_SUITE_P(Core, AnyTransport, testing::Values("tcp", "ipc", "inproc"),
                         TransportTest::name);

TEST_P(AnyTransport, AnAddressIsFreeOnceUnbindOrCloseIsAnswered) {
  const raw::ReservedPort port;
  const std::string uri = GetParam() == "tcp"s ? port.uri() : endpoint(GetParam());
  for (int round = 0; round < 20; ++round) {
    const auto& owner = open(Pull);
    // A listener makes the shutdown outlast the answer to `close`.
    owner.bind(endpoint("ipc"));
    // The same address is bound, unbound and bound again, and the next round's socket binds it
    // right after the close. A single answer given before the address was free would make one of
    // these binds fail.
    owner.bind(uri);
    must(owner.run(owner->unbind(uri)));
    owner.bind(uri);
    owner.close();
  }
  const auto& pull = open(Pull);
  pull.bind(uri);
  // Index 19 is the last of the 20 owners, so it depends on the number of rounds and on no other
  // socket being opened first. Once its shutdown is over, nothing that it does late can take the
  // address from the new holder, which the message then proves.
  wait_until([&] { return sockets_[19].socket().mailbox.is_abandoned(); });
  const auto& push = open(Push);
  push.connect(uri);
  push.send({"reached"});
  EXPECT_EQ(pull.recv(), Message{"reached"});
}

TEST_P(AnyTransport, LingerDeliversEverythingToAPeerThatKeepsReading) {
  // More than the peer's queue and the kernel's buffers hold, so most is still in the pipe.
  // Both ends run as tasks, since a queue that stays full for a second drops a message.
  constexpr int count = 500;
  constexpr std::size_t size = 32 << 10;
  for (const bool sender_binds : {true, false}) {
    const auto& push = open(Push);
    const auto& pull = open(Pull);
    // All 500 messages are sent before the first is read, so the sender's mark must cover them. In
    // process the pipe takes its size from the connecting socket, which is the PULL when the
    // sender binds, so both ends get the same mark.
    push.set(option::LINGER, -1).set(option::SNDHWM, count);
    pull.set(option::SNDHWM, count);
    link(sender_binds ? push : pull, sender_binds ? pull : push, GetParam());
    ASSERT_EQ(outcome(push.run(send_numbered(push.socket(), count, size))), "ok");
    push.close();
    EXPECT_EQ(outcome(pull.run(expect_numbered(pull.socket(), count, size))), "ok");
  }
}

TEST_F(Core, LingerGivesUpOnAPeerThatDoesNotReadAndZeroDiscards) {
  const std::string large(8 << 20, 'x');
  for (const int linger : {0, 200}) {
    const auto& push = open(Push);
    push.set(option::LINGER, linger);
    const raw::Peer stalled = raw::Peer::join(push.bind(endpoint("ipc")), "PULL");
    push.send({large});
    // Taken before the close, so the measured time includes the whole linger. Only a lower bound
    // is checked, since a busy machine may take longer.
    const Instant closed_at = Clock::now();
    push.close();
    await_no_actors();
    EXPECT_GE(Clock::now() - closed_at, std::chrono::milliseconds(linger));
    // The peer starts to read after the actors have ended, so it gets just what had left the
    // socket by then, which must be less than the message.
    EXPECT_LT(stalled.read_to_end().size(), large.size());
  }
}

using Inproc = SocketTest;

TEST_F(Inproc, NamesAreExclusiveAndMustExist) {
  const auto& first = open(Pull);
  const auto& second = open(Push);
  first.bind("inproc://a");
  EXPECT_EQ(outcome(first.run(first->bind("inproc://a"))), R"(AddrInUse("inproc://a"))");
  // A name held by the socket itself and one held by another socket of the context are refused
  // with different texts.
  EXPECT_EQ(outcome(second.run(second->bind("inproc://a"))),
            R"x(AddrInUse("inproc://a (globally)"))x");
  EXPECT_EQ(outcome(second.run(second->connect("inproc://b"))),
            R"(ConnectionRefused("Inproc endpoint 'b' not bound or not found"))");
  EXPECT_EQ(second.await_event(SocketEvent::ConnectFailed).endpoint, "inproc://b");
  EXPECT_EQ(second.record_count(), 0);
}

TEST_F(Inproc, ConnectionsOutliveTheirNameAndAreStillCleanedUp) {
  const auto& pull = open(Pull);
  const auto& leaving = open(Push);
  const auto& closing = open(Push);
  pull.bind("inproc://a");
  leaving.connect("inproc://a");
  closing.connect("inproc://a");
  must(pull.run(pull->unbind("inproc://a")));
  // Another PULL now holds the name, while both connections still belong to the first. The
  // disconnect, the message and the close below must reach the first one, so none of them may look
  // its peer up by name.
  open(Pull).bind("inproc://a");

  EXPECT_EQ(debug(leaving.next_event()),
            R"(Connected { endpoint: "inproc://a", peer_addr: "inproc-binder-for-a" })");
  EXPECT_EQ(pull.await_event(SocketEvent::Accepted).peer_addr, "inproc-connector-inproc://a");
  must(leaving.run(leaving->disconnect("inproc://a")));
  pull.await_event(SocketEvent::Disconnected);
  closing.send({"still connected"});
  EXPECT_EQ(pull.recv(), Message{"still connected"});
  closing.close();
  pull.await_event(SocketEvent::Disconnected);
  EXPECT_EQ(pull.record_count(), 0);
}

TEST_F(Inproc, EachEndReportsTheEndOfItsConnectionOnceWhicheverClosesFirst) {
  for (const bool binder_closes_first : {false, true}) {
    SCOPED_TRACE(binder_closes_first ? "binder first" : "connector first");
    const auto& binder = open(Pull);
    const auto& connector = open(Push);
    link(binder, connector, "inproc");
    (binder_closes_first ? binder : connector).close();
    (binder_closes_first ? connector : binder).close();
    // Waiting until the actors are gone lets a second, late report arrive before the events are
    // counted.
    await_no_actors();
    for (const TestSocket* socket : {&binder, &connector}) {
      const auto events = socket->events_so_far();
      EXPECT_EQ(std::ranges::count(events, SocketEvent::Disconnected, &SocketEvent::kind), 1);
    }
  }
}

TEST_F(Inproc, AConnectIsAnsweredWhateverItRaces) {
  // This subscriber keeps a copy of each request, so no reply channel closes by itself.
  const auto bystander = context_.event_bus().subscribe();
  for (int round = 0; round < 300; ++round) {
    const auto& binder = open(Pull);
    const auto& connector = open(Push);
    const std::string uri = binder.bind(endpoint("inproc"));
    auto connecting = connector.start(connector->connect(uri));
    // Each kind of round races the connect against something else: round 0 against an unbind,
    // round 1 against the binder's close and round 2 against the connector's own close. The
    // connect may succeed or fail, but `get` must return.
    if (round % 3 == 0) must(binder.run(binder->unbind(uri)));
    if (round % 3 == 1) binder.close();
    if (round % 3 == 2) connector.close();
    const bool is_connected = connecting.get().has_value();
    // A closed binder cannot be asked, which excludes the second kind of round. An unbind keeps a
    // connection that was made, so one peer stays if the connect succeeded; after the connector's
    // close none may stay.
    if (round % 3 != 1) binder.await_peers(is_connected && round % 3 == 0 ? 1 : 0);
    if (!is_connected) EXPECT_EQ(connector.record_count(), 0);
  }
}

TEST_F(Inproc, ConnectsAndDisconnectsTakeEffectInTheOrderSent) {
  // Each command is sent before the one before it is answered: "+" connects, "-" disconnects.
  // The witness's message, sent over another connection after the binder's, comes first only if
  // the binder's went nowhere.
  const auto& pull = open(Pull);
  const auto& witness = open(Push);
  link(witness, pull, "inproc");
  for (int round = 0; round < 40; ++round) {
    for (const std::string_view commands : {"+-", "++-", "+-+"}) {
      // With a send time-out of 0, the send after a disconnect fails at once if the peer has gone
      // instead of waiting for a new one.
      const auto& binder = open(Push).set(option::SNDTIMEO, 0);
      const std::string uri = binder.bind(endpoint("inproc"));
      std::vector<Pending<Result<>>> answers;
      for (const char command : commands) {
        answers.push_back(pull.start(command == '+' ? pull->connect(uri) : pull->disconnect(uri)));
      }
      for (auto& answer : answers) must(answer.get());

      const bool stays = commands.back() == '+';
      // The witness's connection accounts for one record, and a connect that lasts adds the
      // second. After "++-" only one is left, because the second connect replaced the first and a
      // single disconnect ends it.
      ASSERT_EQ(pull.record_count(), stays ? 2 : 1) << commands << " in round " << round;
      if (!stays) std::ignore = binder.try_send({"after the disconnect"});
      binder.await_peers(stays ? 1 : 0);
      if (stays) {
        binder.send({"over the connection"});
        EXPECT_EQ(pull.recv(), Message{"over the connection"});
        must(pull.run(pull->disconnect(uri)));
      }
      witness.send({"over the witness"});
      EXPECT_EQ(pull.recv(), Message{"over the witness"}) << commands << " in round " << round;
      binder.close();
    }
  }
}

TEST_F(Inproc, ASecondConnectReplacesTheFirstOnBothSides) {
  const auto& pull = open(Pull);
  const auto& push = open(Push);
  const Logs logs;
  push.connect(link(pull, push, "inproc"));
  pull.await_event(SocketEvent::Disconnected);
  EXPECT_EQ(logs.count("PUSH detaching connection"), 1);
  EXPECT_EQ(pull.record_count() + push.record_count(), 2);
  // Two messages are sent because a PUSH deals them out in turn: if it still held the replaced
  // connection, one of the two would go there and not arrive.
  for (const char* text : {"one", "two"}) {
    push.send({text});
    EXPECT_EQ(pull.recv(), Message{text});
  }
}

TEST_F(Inproc, NothingIsDeliveredBeforeThePatternKnowsThePeer) {
  const auto& dealer = open(Dealer);
  auto& router = open(Router);
  dealer.bind("inproc://a");
  dealer.send({"early"});

  // A full monitor holds the connect up between the binder's answer and its own attach.
  router.monitor(1);
  router.bind("inproc://fills-the-monitor");
  const Logs logs(log::Level::Trace);
  auto connecting = router.start(router->connect("inproc://a"));
  logs.wait_for("Inproc connection established successfully");
  logs.wait_for("Processing message from outgoing queue");
  EXPECT_EQ(router.recv_now(), "ResourceLimitReached");
  // Taking the bind's event out makes room for the one that the connect is waiting to report, and
  // the connect can go on to attach the peer.
  router.next_event();
  must(connecting.get());
  EXPECT_EQ(router.recv().back(), "early");
  EXPECT_EQ(logs.count("Identity for pipe not found"), 0);

  EXPECT_EQ(outcome(router.run(router->disconnect("inproc://a"))), "ok");
  // The connect's event has filled the monitor's single place again, so the disconnect's finds no
  // room. It is dropped with a log line, and the disconnect still succeeds.
  EXPECT_EQ(logs.count("Failed to send Disconnected monitor event"), 1);
}

TEST_F(Inproc, AFullPipeMakesASendWaitFailOrTimeOut) {
  for (const auto& [limit, error] : {std::pair(0, "ResourceLimitReached"), {20, "Timeout"}}) {
    const auto& pull = open(Pull);
    const auto& push = open(Push);
    // With both marks at 0 the pipe still holds one message. Together with the PULL's queue of 256
    // and the one in its reader's hand, that makes 258 sends before one waits, so the 1000 tries
    // below are enough to reach the limit.
    push.set(option::SNDTIMEO, limit).set(option::SNDHWM, 0).set(option::RCVHWM, 0);
    EXPECT_EQ(outcome(push.try_send({"no peer yet"})), error);
    link(pull, push, "inproc");
    Result<> sent;
    for (int i = 0; sent && i < 1000; ++i) sent = push.try_send({"x"});
    EXPECT_EQ(outcome(sent), error);
  }
}

TEST_F(Inproc, ABindersCloseFailsTheConnectorsNextSend) {
  const auto& pull = open(Pull);
  const auto& push = open(Push);
  link(pull, push, "inproc");
  pull.close();
  // Starts out as a success so that the loop sends at least once. Sends may still be accepted
  // until the PUSH learns of the close, so the test repeats them until one fails and checks that
  // failure.
  Result<> sent;
  while (sent) sent = push.try_send({"x"});
  EXPECT_EQ(outcome(sent),
            R"(HostUnreachable("PUSH: Peer connection closed during multipart send"))");
}

TEST_F(Core, EverythingWorksWithTheSmallestMailboxes) {
  // The context is replaced before a socket is opened, because the sockets are made from it and
  // would otherwise belong to the old one.
  context_ = must(Context::with_capacity(0));
  const auto& pull = open(Pull);
  const auto& push = open(Push);
  link(pull, push, "tcp");
  push.send({"fits"});
  EXPECT_EQ(pull.recv(), Message{"fits"});
}

}  // namespace
}  // namespace tarnel::test
