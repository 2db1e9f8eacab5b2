/*
 * Checks a coroutine runtime and the primitives built on it: tasks, timers, selection, channels,
 * locks, a line for places, streams, buffers and logging. A test either runs a coroutine on a
 * `Runtime`, where turns, budgets and workers matter, or polls futures by hand off the runtime,
 * where the test alone decides the order of events. Leaks show through a shared counter of live
 * objects, and wake-ups through awaitables that count their polls. Those poll counts are raised
 * with release and read with acquire, so seeing one also shows what the poll did before it. Where
 * tasks borrow objects of the test's frame, the test waits for those tasks to finish before the
 * frame goes. The last large test combines it all, aborting and timing out random work beside a
 * user that never gives up.
 */
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "async/blocking.hpp"
#include "async/broadcast.hpp"
#include "async/locks.hpp"
#include "async/ring.hpp"
#include "async/room.hpp"
#include "async/stream.hpp"
#include "support/harness.hpp"

namespace tarnel::test {
namespace {

using namespace async;

/// Counts its live instances.
class Tracked {
 public:
  // Keeps only a pointer, so the counter must outlive every instance that was made from it,
  // including the copies held by tasks and channels.
  explicit Tracked(std::atomic<int>& live) : live_(&live) { ++*live_; }
  // A declared copy constructor suppresses the implicit move, so a move is a counted copy too, and
  // the moved-from object counts until it is destroyed itself.
  Tracked(const Tracked& other) : Tracked(*other.live_) {}
  // Assignment changes no count, because the number of objects stays the same. Both sides must
  // share one counter.
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --*live_; }

 private:
  std::atomic<int>* live_;
};

// The parameter lives in the coroutine's frame and nothing sets the latch, so the live count falls
// only when the frame is destroyed, by an abort or by the runtime's end.
Task<> hold_for_ever(Tracked /*held*/) {
  Latch never;
  co_await never.wait();
}

// Finishes without suspending, so it stands for work that is ready at its first poll.
Task<int> value_of(int value) { co_return value; }

/// Runs a test body, a lambda without captures, as a task on a single worker.
void as_task(Task<> (*body)()) { Runtime(1).block_on(body()); }

TEST(Tasks, JoinTellsFinishedFailedAndCancelledApart) {
  as_task([]() -> Task<> {
    std::atomic<int> live = 0;
    const auto finishing = spawn([]() -> Task<> { co_await value_of(1); }());
    const auto failing = spawn([]() -> Task<> {
      // Suspends once, so that the exception is thrown in a later turn and not in the task's first
      // one.
      co_await yield_now();
      throw std::runtime_error("broken");
    }());
    const auto waiting = spawn(hold_for_ever(Tracked(live)));

    const auto finished = co_await finishing.join();
    EXPECT_TRUE(finished);
    const auto failed = co_await failing.join();
    EXPECT_EQ(failed.error().failure, "broken");
    EXPECT_FALSE(waiting.is_finished());
    waiting.abort();
    const auto cancelled = co_await waiting.join();
    EXPECT_TRUE(cancelled.error().is_cancelled());
    // Holds only if the join completes after the aborted frame, with its `Tracked`, is destroyed.
    // A join that reported the cancellation earlier would still find one live.
    EXPECT_EQ(live, 0);
  });
}

// Two rounds show that the first runtime leaves nothing behind that hinders the second.
TEST(Tasks, ShutdownDropsEveryTaskAndAnotherRuntimeCanStart) {
  std::atomic<int> live = 0;
  for (int round = 0; round < 2; ++round) {
    std::optional<Executor> survivor;
    {
      Runtime runtime(3);
      for (int i = 0; i < 100; ++i) runtime.spawn(hold_for_ever(Tracked(live)));
      // The awaited task completes although a hundred others are still pending on the same three
      // workers.
      EXPECT_EQ(runtime.block_on(value_of(7)), 7);
      survivor = runtime.next_executor();
    }
    // This executor has outlived its runtime. A spawn on it must drop the task at once and return
    // a finished handle, otherwise the object would stay live and a join would wait for ever.
    const auto too_late = survivor->spawn(hold_for_ever(Tracked(live)));
    EXPECT_TRUE(too_late.is_finished());
    EXPECT_EQ(live, 0);
  }
}

// If each ready await resumed its caller from a deeper call, the stack would grow with every
// round. Measuring the child's frame address a million times reveals that, as even one byte a
// round would far exceed the 16 KiB allowed.
TEST(Tasks, AMillionReadyAwaitsDoNotGrowTheStack) {
  as_task([]() -> Task<> {
    const auto stack_position = []() -> Task<std::intptr_t> {
      co_return reinterpret_cast<std::intptr_t>(__builtin_frame_address(0));
    };
    const std::intptr_t start = co_await stack_position();
    std::intptr_t deepest = start;
    for (int i = 0; i < 1'000'000; ++i) {
      const std::intptr_t position = co_await stack_position();
      // The stack grows downwards, so the lowest address is the deepest position.
      deepest = std::min(deepest, position);
    }
    EXPECT_LT(start - deepest, 16 << 10);
  });
}

Task<> always_ready() {
  while (true) co_await value_of(0);
}

TEST(Tasks, OneThatIsAlwaysReadyStarvesNothing) {
  as_task([]() -> Task<> {
    spawn(always_ready());
    // That this sleep ends shows that the worker leaves a task which has no reason of its own to
    // suspend.
    co_await sleep(1ms);

    const raw::Listener listener;
    const auto addresses = co_await resolve(listener.uri().substr(6));
    auto stream = co_await Stream::connect(addresses->front());
    std::array<char, 8> buffer{};
    auto read = stream->read(buffer);
    // Polled once before any data exists, so the read is pending and must later learn from the
    // runtime that the socket has become readable.
    EXPECT_FALSE(read.poll());
    listener.accept().write("x");
    // The busy branch comes first and is polled first, so the read wins, with index 1, only if
    // that branch gives way and readiness of the socket still gets through.
    const std::size_t winner = co_await select(always_ready(), read);
    EXPECT_EQ(winner, 1);

    // The same for a timer: the limit has to end a future that is ready at each await and yet has
    // no end.
    const auto bounded = co_await timeout(1ms, always_ready());
    EXPECT_FALSE(bounded);
  });
}

// The counter comes before the runtime, so it is still there when the runtime's end drops the
// eight tasks.
TEST(Runtime, UsesNoProcessorWhileIdle) {
  std::atomic<int> live = 0;
  Runtime runtime(4);
  for (int i = 0; i < 8; ++i) runtime.spawn(hold_for_ever(Tracked(live)));
  // `std::clock` measures processor time of the whole process, so the bound is 2 ms of it within
  // 100 ms of real time. The measurement is repeated because the workers may still be busy
  // starting up in the first one.
  wait_until([] {
    const std::clock_t before = std::clock();
    std::this_thread::sleep_for(100ms);
    return std::clock() - before < CLOCKS_PER_SEC / 500;
  });
}

TEST(Timeout, ASendWithRoomNeedsNoWorkerAtAll) {
  // Off the runtime, arming a timer throws.
  auto [sender, receiver] = channel<int>(1);
  // The one slot is free, so the inner send completes on its first poll and no timer is armed. The
  // next send finds the channel full and needs one.
  EXPECT_TRUE(timeout(1s, sender.send(1)).poll());
  EXPECT_THROW(std::ignore = timeout(1s, sender.send(2)).poll(), std::logic_error);
}

// A zero limit must still let work through that is ready. Running out of the turn's budget makes
// ready work look pending for a moment, and the timeout must not take that for expiry.
TEST(Timeout, ZeroIsNotMistakenForASpentBudget) {
  as_task([]() -> Task<> {
    const auto nested = []() -> Task<int> { co_return co_await value_of(1); };
    // Three budgets' worth of rounds make sure that the budget runs out several times, and the
    // extra await in every other round shifts the point at which it does.
    for (int i = 0; i < 3 * budget::per_turn; ++i) {
      if (i % 2 == 0) co_await value_of(0);
      const auto outcome = co_await timeout(0s, nested());
      EXPECT_TRUE(outcome);
    }
  });
}

TEST(Interval, DoesNotMakeUpMissedTicks) {
  as_task([]() -> Task<> {
    // Begins an hour ago with a period of a minute, so some sixty ticks are overdue. The first
    // await gets one at once, and the next poll must be pending instead of yielding the backlog.
    Interval interval(Clock::now() - 1h, 1min);
    co_await interval;
    EXPECT_FALSE(interval.poll());
  });
}

TEST(Select, PrefersEarlierBranchesSkipsDisabledOnesAndLosesNothing) {
  as_task([]() -> Task<> {
    auto [sender, receiver] = channel<int>(4);
    for (int i = 0; i < 3; ++i) sender.try_send(i);
    auto first = receiver.recv();
    auto second = receiver.recv();
    // Both receives could complete, but the first is preferred and takes item 0. The second must
    // not have removed an item, which the checks below prove by finding 1 and then 2.
    const std::size_t biased = co_await select(first, second);
    EXPECT_EQ(biased, 0);
    EXPECT_EQ(first.take(), 0);
    // `first` has already given up its value, so the disabled branch must not be polled. Indexes
    // still count it, which makes the winner 1.
    const std::size_t enabled = co_await select(when(false, first), second);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(second.take(), 1);
    EXPECT_EQ(receiver.try_recv(), 2);

    // Both branches are ready each time. With even chances, one of them winning none of 200 rounds
    // has a probability of about 2 in 2^200.
    std::array<int, 2> wins{};
    for (int i = 0; i < 200; ++i) {
      const std::size_t winner = co_await select_random(value_of(0), value_of(1));
      ++wins.at(winner);
    }
    EXPECT_THAT(wins, testing::Each(testing::Gt(0)));
  });
}

// Polled by hand, off the runtime, so each test fixes the order of events exactly.

TEST(Channel, ClosesWithItsLastSenderOrItsLastReceiver) {
  auto [sender, receiver] = channel<int>(2);
  std::optional<Sender<int>> copy = sender;
  sender.try_send(1);
  // A structured binding cannot be reset, so the sender is moved into a temporary that dies at the
  // end of this statement. The channel stays open through `copy`.
  std::ignore = Sender<int>(std::move(sender));
  EXPECT_FALSE(receiver.is_closed());
  copy.reset();
  // Closed means that no more can come, not that the channel is empty: item 1 is still received
  // afterwards.
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_EQ(receiver.try_recv(), 1);

  std::atomic<int> live = 0;
  auto [writer, reader] = channel<Tracked>(1);
  writer.try_send(Tracked(live));
  {
    // The only slot is taken, so this send waits and owns its item meanwhile. Losing the last
    // receiver completes it with false instead of leaving it pending.
    auto blocked = writer.send(Tracked(live));
    EXPECT_FALSE(blocked.poll());
    std::ignore = Receiver<Tracked>(std::move(reader));
    EXPECT_TRUE(blocked.poll());
    EXPECT_FALSE(blocked.take());
  }
  // Both the queued item and the one that could not be sent must be destroyed by now, although
  // `writer` still exists.
  EXPECT_EQ(live, 0);
}

TEST(Channel, KeepsASlotForTheLongestWaiterAndPassesItOn) {
  auto [sender, receiver] = channel<int>(1);
  sender.try_send(0);
  std::optional first(sender.send(1));
  auto second = sender.send(2);
  EXPECT_FALSE(first->poll() || second.poll());
  // The freed slot is set aside for `first` even before that is polled again, so neither the
  // newcomer nor `second` may have it.
  receiver.try_recv();
  EXPECT_EQ(sender.try_send(3), SendStatus::Full);
  EXPECT_FALSE(second.poll());
  // Dropping a send that was given a slot but has not used it must hand the slot to the next in
  // line. Otherwise the slot would be lost and `second` would wait for ever.
  first.reset();
  EXPECT_TRUE(second.poll());
  EXPECT_EQ(receiver.try_recv(), 2);
}

// The second argument lets one receive move up to four items into the receiver's own buffer. The
// bound of four must count those as well, or the channel could hold up to twice its capacity.
TEST(Channel, BufferedItemsKeepTheirSlotsUntilReceivedAndComeInOrder) {
  auto [sender, receiver] = channel<int>(4, 4);
  std::vector<int> items{1, 2, 3, 4, 5};
  EXPECT_EQ(sender.try_send_some(items), 4u);
  EXPECT_EQ(receiver.try_recv(), 1);  // The other three are buffered now.
  EXPECT_EQ(sender.try_send(5), SendStatus::Sent);
  EXPECT_EQ(sender.try_send(6), SendStatus::Full);

  auto waiting = sender.send(6);
  EXPECT_FALSE(waiting.poll());
  EXPECT_EQ(receiver.try_recv(), 2);  // Handing back a buffered slot wakes the waiting sender.
  EXPECT_TRUE(waiting.poll());
  EXPECT_TRUE(waiting.take());
  for (const int expected : {3, 4, 5, 6}) EXPECT_EQ(receiver.try_recv(), expected);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);

  std::vector<int> taken;
  EXPECT_EQ(sender.try_send_some(items), 4u);
  // Three of the four queued items are taken, in order, which leaves item 4 and room for the
  // single item of the next send.
  auto some = receiver.recv_some(taken, 3);
  EXPECT_TRUE(some.poll());
  EXPECT_TRUE(some.take());
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sender.try_send_some(std::span(items).subspan(4)), 1u);
  sender.close();
  // Five items are on offer and slots are free, so only the closing can make this fail.
  EXPECT_FALSE(sender.try_send_some(items));
}

TEST(Channel, FreedSlotsGoToWaitingSendersInTurnAndNewcomersWaitBehindThem) {
  constexpr int capacity = 64;
  auto [sender, receiver] = channel<int>(capacity, capacity);
  for (int i = 0; i < capacity; ++i) EXPECT_EQ(sender.try_send(i), SendStatus::Sent);
  // The values tell the senders apart in what is received: -1 for the first, -2 for the second and
  // -3 for the newcomer that must not get in.
  std::vector<int> firsts(40, -1);
  std::vector<int> seconds(40, -2);
  auto first = sender.send_some(firsts);
  auto second = sender.send_some(seconds);
  EXPECT_FALSE(first.poll() || second.poll());
  std::vector<int> received;
  std::array<std::size_t, 2> sent{};
  // The total is 144 items: 64 that fill the channel at the start and 40 from each of the two
  // senders.
  while (received.size() < 2 * capacity + 16) {
    const auto item = receiver.try_recv();
    ASSERT_TRUE(item);
    received.push_back(*item);
    // Whatever a receive frees goes to the senders in line, and none to a sender that comes now.
    if (std::ranges::min(sent) + 2 < 40) EXPECT_EQ(sender.try_send(-3), SendStatus::Full);
    // A poll moves as many items as the sender has been given places for, and `take` tells how
    // many. The newcomer is tried before this, while a freed place is still set aside, and only
    // until a sender comes near its 40, since the line may be empty after that.
    for (const auto& [sending, count] : {std::pair{&first, &sent[0]}, {&second, &sent[1]}}) {
      if (!sending->is_done() && sending->poll()) *count += *sending->take();
    }
  }
  EXPECT_EQ(sent, (std::array<std::size_t, 2>{40, 40}));
  // A turn is at most 64 places, so the second in line is served before the first is done.
  const auto to = [&](int item) { return std::ranges::find(received, item) - received.begin(); };
  // At most 64 items of the first sender may precede the first item of the second.
  EXPECT_LT(to(-2), to(-1) + 65);
  while (const auto item = receiver.try_recv()) received.push_back(*item);
  EXPECT_EQ(std::ranges::count(received, -1), 40);
  EXPECT_EQ(std::ranges::count(received, -2), 40);
  // With nobody in line and the channel drained, a newcomer is served again.
  EXPECT_EQ(sender.try_send(-3), SendStatus::Sent);
}

// Giving back each slot by itself would be costly, so within a turn slots are gathered, up to half
// the capacity here, and whatever is left goes back when the turn ends or the buffer is empty.
TEST(Channel, AReceiveInATaskGivesBackSlotsInBatchesAndTheRestWhenItsTurnEnds) {
  as_task([]() -> Task<> {
    constexpr int capacity = 16;
    auto [sender, receiver] = channel<int>(capacity, capacity);
    // Returns how many slots were free at the call, and leaves the channel full, so each use also
    // sets up the next step.
    const auto send_until_full = [&sender](int from) {
      int sent = from;
      while (sender.try_send(sent) == SendStatus::Sent) ++sent;
      return sent - from;
    };
    EXPECT_EQ(send_until_full(0), capacity);
    EXPECT_EQ(receiver.try_recv(), 0);  // Buffers the rest; this one's slot is free at once.
    EXPECT_EQ(send_until_full(100), 1);

    EXPECT_EQ(receiver.try_recv(), 1);  // Its slot waits for the end of the turn.
    auto waiting = sender.send(200);
    EXPECT_FALSE(waiting.poll());
    // Ending the turn gives back the slot of item 1, which goes to the waiting send.
    co_await yield_now();
    EXPECT_TRUE(waiting.poll());

    // Seven receives hold back seven slots, one short of a batch, so a sender still finds none.
    for (int i = 2; i < 9; ++i) EXPECT_EQ(receiver.try_recv(), i);
    EXPECT_EQ(send_until_full(300), 0);
    EXPECT_EQ(receiver.try_recv(), 9);  // The eighth gives back all eight.
    EXPECT_EQ(send_until_full(300), 8);

    // Items 10 to 14 hold back five slots. Item 15 is the last one buffered and makes six, fewer
    // than a batch, but nothing later in the buffer would trigger their return.
    for (int i = 10; i < 15; ++i) EXPECT_EQ(receiver.try_recv(), i);
    EXPECT_EQ(send_until_full(400), 0);
    EXPECT_EQ(receiver.try_recv(), 15);  // The buffer runs dry, and every slot is back.
    EXPECT_EQ(send_until_full(400), 6);
  });
}

TEST(Channel, ASendThatDoesNotWaitKeepsWhatItDoesNotSend) {
  auto [sender, receiver] = channel<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  EXPECT_EQ(sender.try_send_now(first), SendStatus::Sent);
  EXPECT_EQ(first, nullptr);
  // The argument is moved from only when the status is `Sent`. After `Full` or `Closed` the caller
  // still owns the item, which is why `second` can be tried twice and still holds 2.
  EXPECT_EQ(sender.try_send_now(second), SendStatus::Full);
  // The outer dereference opens the optional result, the inner one the pointer that was sent.
  EXPECT_EQ(**receiver.try_recv(), 1);
  receiver.close();
  EXPECT_EQ(sender.try_send_now(second), SendStatus::Closed);
  EXPECT_EQ(*second, 2);
}

TEST(Channel, StagedSendsEnterInOrderWhenTheTurnEndsAndKeepTheBound) {
  as_task([]() -> Task<> {
    auto [sender, receiver] = channel<int>(3, 1, Staging::PerTurn);
    for (const int item : {1, 2, 3}) EXPECT_TRUE(co_await sender.send(item));
    EXPECT_FALSE(co_await timeout(0s, sender.send(4)));  // Staged items hold their slots.
    for (const int expected : {1, 2, 3}) EXPECT_EQ(receiver.try_recv(), expected);

    // Item 5 enters directly and item 6 is staged, so within this turn the receiver sees only the
    // first. The yield then lets the other in.
    for (const int item : {5, 6}) EXPECT_TRUE(co_await sender.send(item));
    EXPECT_EQ(receiver.try_recv(), 5);  // The first finds no slots set aside, and enters at once.
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
    co_await yield_now();
    EXPECT_EQ(receiver.try_recv(), 6);

    // A receive that waits ends the turn, and with it the staging.
    for (const int item : {7, 8}) EXPECT_TRUE(co_await sender.send(item));
    EXPECT_EQ(co_await receiver.recv(), 7);
    EXPECT_EQ(co_await receiver.recv(), 8);

    // Another operation of a sender lets what is staged in first.
    for (const int item : {9, 10}) EXPECT_TRUE(co_await sender.send(item));
    EXPECT_EQ(sender.try_send(11), SendStatus::Sent);
    for (const int expected : {9, 10, 11}) EXPECT_EQ(receiver.try_recv(), expected);

    // The last sender's going lets in what is staged before the channel closes.
    for (const int item : {12, 13}) EXPECT_TRUE(co_await sender.send(item));
    std::ignore = Sender<int>(std::move(sender));
    EXPECT_TRUE(receiver.is_closed());
    for (const int expected : {12, 13}) EXPECT_EQ(receiver.try_recv(), expected);
    EXPECT_EQ(co_await receiver.recv(), std::nullopt);
  });

  // The last receiver's going drops what is staged, and the end of the turn finds nothing.
  static std::atomic<int> live = 0;
  // The body may not capture, since it is passed as a plain function pointer. It can use the
  // counter because that is static.
  as_task([]() -> Task<> {
    auto [sender, receiver] = channel<Tracked>(4, 1, Staging::PerTurn);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await sender.send(Tracked(live)));
    EXPECT_EQ(live, 3);
    std::ignore = Receiver<Tracked>(std::move(receiver));
    // One item had entered and others were staged. The count drops to zero only if both kinds are
    // destroyed with the receiver, and not later when the turn ends.
    EXPECT_EQ(live, 0);
    EXPECT_FALSE(co_await sender.send(Tracked(live)));
  });
  EXPECT_EQ(live, 0);
}

TEST(Ring, KeepsOrderAcrossItsWrapAndGrowthAndDestroysWhatItHolds) {
  std::atomic<int> live = 0;
  {
    Ring<std::pair<int, Tracked>> ring;
    int next_in = 0;
    int next_out = 0;
    // Two pops follow each group, so the size goes 3, 1, 7, 5, 6, 4, 13, 11. The front moves on
    // while the ring fills up, which makes items wrap round and the storage grow with the front
    // away from its start. In all 19 go in, 8 come out and 11 are left to the destructor.
    for (const int pushes : {3, 6, 1, 9}) {
      for (int i = 0; i < pushes; ++i) ring.push_back({next_in++, Tracked(live)});
      // The comparison evaluates `front` before the loop's increment pops that element.
      for (int i = 0; i < 2; ++i, ring.pop_front()) EXPECT_EQ(ring.front().first, next_out++);
    }
    EXPECT_EQ(ring.size(), static_cast<std::size_t>(next_in - next_out));
    EXPECT_EQ(live, next_in - next_out);
  }
  EXPECT_EQ(live, 0);
}

TEST(Oneshot, DeliversOnlyTheFirstValue) {
  auto [sender, receiver] = oneshot<int>();
  // Copies share one delivery. Once the copy has sent, the original is refused, even though the
  // value has been received by then.
  const auto copy = sender;
  EXPECT_TRUE(copy.send(1));
  EXPECT_EQ(receiver.try_recv(), 1);
  EXPECT_FALSE(sender.send(2));
}

TEST(Broadcast, ReportsLagOnlyForFollowedTopicsAndClosesWhenDrained) {
  std::optional<Broadcast<int>> broadcast(std::in_place);
  auto all = broadcast->subscribe(256);
  auto one_topic = broadcast->subscribe(1, {7});
  broadcast->send(-1, {7});
  for (int i = 1; i < 300; ++i) broadcast->send(i, {8});
  // Destroying the broadcaster closes the subscriptions, but what they still hold can be read
  // first.
  broadcast.reset();

  // 300 messages were sent, -1 and then 1 to 299, and 256 are kept. The 44 oldest, -1 and 1 to 43,
  // are lost, so the next value is 44.
  EXPECT_EQ(all.try_recv()->error().skipped, 44);
  EXPECT_EQ(all.try_recv()->value(), 44);
  // This subscription has room for one message, but the 299 sent on the other topic do not count
  // against it. Its error afterwards is the end, not a lag.
  EXPECT_EQ(one_topic.try_recv()->value(), -1);
  EXPECT_FALSE(one_topic.try_recv()->error().is_lag());
}

/// Stays shut until it is opened, and counts its polls. Each poll leaves the polling task's waker.
struct Gate {
  std::atomic<bool> is_open = false;
  std::atomic<int> polls = 0;
  // Not atomic. The release increment of `polls` publishes it, so another thread reads it only
  // after an acquire load has seen a poll.
  Waker waker;

  struct Pass {
    Gate& gate;
    bool poll() {
      // Stored before the count is raised and before the gate is looked at, so whoever sees the
      // count finds a waker to use.
      gate.waker = Waker::current();
      gate.polls.fetch_add(1, std::memory_order_release);
      return gate.is_open;
    }
    void take() {}
  };

  /// A task of `runtime` that waits for the gate to open.
  JoinHandle spawn_waiter(Runtime& runtime) {
    // The gate is passed as a parameter, which the coroutine's frame keeps. A capture would belong
    // to the lambda object, which is gone once this statement ends. The gate itself must outlive
    // the task.
    return runtime.next_executor().spawn([](Gate* shut) -> Task<> { co_await Pass{*shut}; }(this));
  }

  /// Opens the gate once the waiter is waiting, and wakes it once the running task's turn ends.
  void open_and_wake_after_turn() {
    // Spins without suspending, so the waiter must be on another worker. On the same one it would
    // not get to run and this would hang.
    while (polls.load(std::memory_order_acquire) == 0) {
    }
    // Opened before the wake, so that the second poll passes. The other way round, the waiter
    // could find the gate still shut and go back to waiting with no wake to come.
    is_open = true;
    waker.wake_after_turn();
  }
};

/// Runs a task that waits at a gate on one worker and `waking` on another, which opens the gate
/// once the first waits and wakes it after its turn, and expects the first to be polled twice.
void wake_after_a_turn(Task<> (*waking)(Gate*)) {
  Runtime runtime(2);
  Gate gate;
  const JoinHandle waiting = gate.spawn_waiter(runtime);
  const JoinHandle woken_by = runtime.next_executor().spawn(waking(&gate));
  wait_until([&] { return waiting.is_finished() && woken_by.is_finished(); });
  // One poll finds the gate shut and one finds it open. A third would mean a needless wake, and
  // this holds for the test that wakes the task twice as well.
  EXPECT_EQ(gate.polls, 2);
}

TEST(Waker, AWakeForATaskOfAnotherWorkerWaitsUntilTheWakingTaskEndsItsTurn) {
  wake_after_a_turn([](Gate* shut) -> Task<> {
    shut->open_and_wake_after_turn();
    // Within this turn the other worker has nothing to run, however long it lasts.
    const Instant until = Clock::now() + 20ms;
    while (Clock::now() < until) EXPECT_EQ(shut->polls, 1);
    // Ends the turn while the waking task is still alive, so the wake must be released by the
    // turn's end and not by the task's.
    co_await yield_now();
  });
}

TEST(Waker, AWakeThatWaitsForALongTurnHoldsBackNoOtherWakeOfTheSameTask) {
  wake_after_a_turn([](Gate* shut) -> Task<> {
    shut->open_and_wake_after_turn();
    // A wake that does not wait for this turn runs the task while the turn goes on.
    shut->waker.wake();
    // The limit turns a missing wake into a failed expectation instead of a hang.
    const Instant until = Clock::now() + patience;
    while (shut->polls.load(std::memory_order_acquire) < 2 && Clock::now() < until) {
    }
    EXPECT_EQ(shut->polls, 2);
    co_return;
  });
}

TEST(Channel, APushFromElsewhereReachesAReceiverWhoseWakeWaitsForALongTurn) {
  Runtime runtime(2);
  auto [sender, receiver] = channel<int>(4);
  std::atomic<int> received = 0;
  const JoinHandle receiving =
      runtime.next_executor().spawn([](Receiver<int> items, std::atomic<int>* count) -> Task<> {
        while (co_await items.recv()) ++*count;
      }(receiver, &received));
  EXPECT_EQ(sender.try_send(1), SendStatus::Sent);
  // Once item 1 has been counted, the receiver has nothing left to do but wait for the next item.
  wait_until([&] { return received == 1; });
  const JoinHandle pushing =
      runtime.next_executor().spawn([](Sender<int> items, std::atomic<int>* count) -> Task<> {
        EXPECT_TRUE(co_await items.send(2));
        // Runs on a thread that is no worker and so has no turn to wait for. It is joined inside
        // the turn, so item 3 is in the channel before the loop below starts.
        std::thread([items] { EXPECT_EQ(items.try_send(3), SendStatus::Sent); }).join();
        // Item 2 waits for this turn, but item 3, sent from elsewhere, wakes the receiver now.
        const Instant until = Clock::now() + patience;
        while (count->load() < 3 && Clock::now() < until) {
        }
        EXPECT_EQ(count->load(), 3);
      }(sender, &received));
  wait_until([&] { return pushing.is_finished(); });
  // The test's own sender would keep the channel open, so the receiving loop ends only through
  // this.
  sender.close();
  wait_until([&] { return receiving.is_finished(); });
  EXPECT_EQ(received, 3);
}

/// A send of many items that counts how many went and how often it was polled.
struct CountedSend {
  Sender<int>::SendSome send;
  // Belongs to the test, which reads it from other threads while the send is under way.
  std::atomic<int>& sent;
  std::atomic<int> polls = 0;

  bool poll() {
    while (send.poll() && !send.is_done()) sent += static_cast<int>(*send.take());
    // Raised after the loop has added to `sent`, so a thread that sees this poll also sees how
    // many items went before the send had to wait.
    polls.fetch_add(1, std::memory_order_release);
    return send.is_done();
  }
  void take() {}
};

TEST(Channel, AReceiverThatRunsTheChannelLowLetsTheSenderWhoseRoomWaitsForItsTurnRefillIt) {
  constexpr int capacity = 8;
  Runtime runtime(2);
  auto [sender, receiver] = channel<int>(capacity);
  std::atomic<int> sent = 0;
  std::vector<int> items(100);
  CountedSend sending{sender.send_some(items), sent};
  const JoinHandle filling =
      runtime.next_executor().spawn([](CountedSend* send) -> Task<> { co_await *send; }(&sending));
  // It sent a channelful and now waits, on a worker of its own, for places.
  wait_until([&] { return sending.polls.load(std::memory_order_acquire) != 0; });
  // Exactly 8 of the 100 items went, so the sender is in line for places before any receive takes
  // place.
  ASSERT_EQ(sent, capacity);

  const JoinHandle draining = runtime.next_executor().spawn(
      [](Receiver<int> items, const std::atomic<int>* sent, int capacity) -> Task<> {
        // Every item is there already, so no receive has to wait and the turn goes on.
        for (int i = 0; i < capacity; ++i) EXPECT_TRUE((co_await items.recv()).has_value());
        // The sender's wake waits for this turn to end, but that came early, once the channel held
        // fewer items than the places it had been given: it has sent more meanwhile.
        const Instant until = Clock::now() + 5s;
        while (*sent == capacity && Clock::now() < until) {
        }
        EXPECT_GT(*sent, capacity);
      }(receiver, &sent, capacity));
  wait_until([&] { return draining.is_finished(); });
  // Closing ends the send, which borrows what this test holds.
  sender.close();
  wait_until([&] { return filling.is_finished(); });
}

// Item 1 is sent by a task that then computes for half a second, and its wake may wait for that
// turn. Item 2 comes from another worker meanwhile and must reach a receiver at once, not sit
// behind the first sender's turn.
TEST(Channel, NoItemWaitsOnTheTurnOfAnotherSenderWhenTwoReceiversWait) {
  Runtime runtime(4);
  auto [sender, receiver] = channel<int>(16);
  struct Arrival {
    std::atomic<bool> is_waiting = false;
    std::promise<std::pair<int, Instant>> item;
  };
  std::array<Arrival, 2> arrivals;
  // Each receiver works for 300 ms on what it takes.
  const auto receive = [](Receiver<int> items, Arrival* arrival) -> Task<> {
    // Polled by hand first, so that the receive is in line before the flag is set. The later await
    // goes on with the same receive and keeps its place.
    auto next = items.recv();
    EXPECT_FALSE(next.poll());
    arrival->is_waiting = true;
    const auto item = co_await next;
    arrival->item.set_value({item.value(), Clock::now()});
    compute_for(300ms);
  };
  std::vector<JoinHandle> tasks;
  for (Arrival& arrival : arrivals) {
    tasks.push_back(runtime.next_executor().spawn(receive(receiver, &arrival)));
    wait_until([&] { return arrival.is_waiting.load(); });
  }
  std::promise<void> computing;
  tasks.push_back(
      runtime.next_executor().spawn([](Sender<int> items, std::promise<void>* sent) -> Task<> {
        EXPECT_TRUE(co_await items.send(1));
        sent->set_value();
        compute_for(500ms);
      }(sender, &computing)));
  // Waits until item 1 is in the channel and its sender goes on computing in the same turn.
  computing.get_future().wait();
  std::promise<Instant> second_sent;
  tasks.push_back(
      runtime.next_executor().spawn([](Sender<int> items, std::promise<Instant>* sent) -> Task<> {
        sent->set_value(Clock::now());
        EXPECT_TRUE(co_await items.send(2));
      }(sender, &second_sent)));
  const Instant sent = second_sent.get_future().get();
  // Either receiver may get either item, so arrivals are looked up by item.
  std::map<int, Instant> arrived;
  for (Arrival& arrival : arrivals) arrived.insert(arrival.item.get_future().get());
  ASSERT_TRUE(arrived.contains(2));
  // The bound is well below the 300 ms for which a receiver works and the 500 ms for which the
  // first sender computes, so waiting for either would show.
  EXPECT_LT(arrived.at(2) - sent, 100ms)
      << "item 2 waited " << (arrived.at(2) - sent) / 1ms << " ms";
  // The tasks write to `arrivals` and to promises of this frame, so they must all end before it
  // does.
  wait_until([&] { return std::ranges::all_of(tasks, &JoinHandle::is_finished); });
}

TEST(Notify, StoresOneWakeAndPassesAnUnusedOneOn) {
  Notify notify;
  notify.notify_one();
  // A second wake with nobody waiting is not added to the first. If it were, the pair polled below
  // would not both be pending.
  notify.notify_one();
  EXPECT_TRUE(notify.notified().poll());

  std::optional first(notify.notified());
  auto second = notify.notified();
  EXPECT_FALSE(first->poll() || second.poll());
  notify.notify_one();
  // The wake went to `first`, which is dropped before using it, so it has to move on to `second`.
  first.reset();
  EXPECT_TRUE(second.poll());

  auto not_yet_polled = notify.notified();
  // `notify_all` reaches futures that exist already, even unpolled, but stores nothing for one
  // created afterwards.
  notify.notify_all();
  EXPECT_TRUE(not_yet_polled.poll());
  EXPECT_FALSE(notify.notified().poll());
}

TEST(RwLock, AWaitingWriterHoldsLaterReadersBackUntilItGivesUp) {
  RwLock<int> lock;
  auto holder = lock.read();
  std::optional writer(lock.write());
  // The lock is held for reading only, so this reader could share it, but the writer is ahead in
  // line. Once the writer gives up, nothing keeps the reader out, although `holder` still reads.
  auto reader = lock.read();
  EXPECT_TRUE(holder.poll());
  EXPECT_FALSE(writer->poll() || reader.poll());
  writer.reset();
  EXPECT_TRUE(reader.poll());
}

/// Runs `wait`, which takes `shared`'s one permit or place 20,000 times and never gives up, beside
/// a holder that takes it whenever it is free and gives it back after `hold` spins, without a lock,
/// at every moment of the waiter's queueing. It hangs if the waiter misses a give-back.
template <class Shared>
void race_give_backs_with_waits(Shared& shared, Task<> (*wait)(Shared*),
                                void (*hold)(Shared&, unsigned spins)) {
  std::atomic<bool> is_done = false;
  Runtime runtime(2);
  const JoinHandle waiter = runtime.next_executor().spawn(
      [](Shared* target, Task<> (*waits)(Shared*), std::atomic<bool>* done) -> Task<> {
        // Only after its last wait does the waiter set the flag that ends the holder, so the
        // contention lasts throughout.
        for (int i = 0; i < 20'000; ++i) co_await waits(target);
        *done = true;
      }(&shared, wait, &is_done));
  const JoinHandle holder = runtime.next_executor().spawn(
      [](Shared* target, void (*holds)(Shared&, unsigned), std::atomic<bool>* done) -> Task<> {
        for (unsigned i = 0; !*done; ++i) {
          // Holding for 0 to 63 spins in turn moves the give-back across the short time in which
          // the waiter joins the line.
          holds(*target, i % 64);
          co_await yield_now();
        }
      }(&shared, hold, &is_done));
  wait_until([&] { return waiter.is_finished() && holder.is_finished(); });
}

void spin_for(unsigned spins) {
  // Atomic, because a loop over a plain counter without other effects could be optimised away.
  std::atomic<unsigned> spin = 0;
  while (spin.fetch_add(1, std::memory_order_relaxed) < spins) {
  }
}

TEST(Semaphore, APermitGivenBackAsAWaiterQueuesIsNotMissed) {
  Semaphore semaphore(1);
  race_give_backs_with_waits<Semaphore>(
      semaphore,
      [](Semaphore* shared) -> Task<> { const auto permit = co_await shared->acquire(); },
      [](Semaphore& shared, unsigned spins) {
        // Empty while the waiter has the permit. Otherwise the permit goes back when this function
        // returns, after the spins.
        const auto permit = shared.try_acquire();
        spin_for(spins);
      });
}

TEST(Semaphore, ClosingFailsWaiters) {
  Semaphore semaphore(1);
  const auto held = semaphore.try_acquire();
  auto waiter = semaphore.acquire();
  EXPECT_FALSE(waiter.poll());
  // The permit is still held, so only the closing can complete the waiter, and it does so with an
  // empty result.
  semaphore.close();
  EXPECT_TRUE(waiter.poll());
  EXPECT_FALSE(waiter.take());
}

// A room polled by hand, off the runtime, where no claimant needs waking.

TEST(Room, FreedPlacesGoRoundTheLineOneAtATimeAndNewcomersWaitBehindIt) {
  // Four places with turns of one place. The first claim wants 3, the second 3 and the third 1.
  Room room(4, 1);
  EXPECT_EQ(room.try_take(5), 4u);
  Room::Claim first(room);
  Room::Claim second(room);
  Room::Claim third(room);
  EXPECT_EQ(first.take(3), 0u);
  EXPECT_EQ(second.take(3), 0u);
  EXPECT_EQ(third.take(1), 0u);
  // The four places go to first, second, third and first again. That explains the 2, 1 and 1 taken
  // below, and why a newcomer gets none although nobody has collected them yet.
  for (int i = 0; i < 4; ++i) room.give_back(1);
  EXPECT_EQ(room.try_take(1), 0u);
  EXPECT_EQ(third.take(1), 1u);
  EXPECT_EQ(second.take(3), 1u);
  EXPECT_EQ(first.take(3), 2u);

  // Taking keeps a claim's turn: the second is still ahead of the first.
  room.give_back(1);
  EXPECT_EQ(first.take(1), 0u);
  EXPECT_EQ(second.take(2), 1u);
  // One each: the second claim still wanted one more and the first did too. Both are then
  // satisfied and leave the line.
  room.give_back(2);
  EXPECT_EQ(first.take(1), 1u);
  EXPECT_EQ(second.take(1), 1u);
  // Nobody waits now, so places are taken freely again.
  room.give_back(4);
  EXPECT_EQ(room.try_take(5), 4u);
}

TEST(Room, AClaimThatIsCancelledOrWantsLessPassesItsPlacesOn) {
  Room room(3, 1);
  EXPECT_EQ(room.try_take(3), 3u);
  std::optional<Room::Claim> first(std::in_place, room);
  Room::Claim second(room);
  EXPECT_EQ(first->take(3), 0u);
  EXPECT_EQ(second.take(3), 0u);
  room.give_back(3);
  // Of the three places, two were set aside for the first claim and one for the second. Dropping
  // the first passes its two on, so the second gets all three.
  first.reset();
  EXPECT_EQ(second.take(3), 3u);

  Room::Claim third(room);
  Room::Claim fourth(room);
  EXPECT_EQ(third.take(2), 0u);
  EXPECT_EQ(fourth.take(2), 0u);
  room.give_back(3);
  // Two places were set aside for this claim, but it now wants one. The other goes to the fourth,
  // which had one already and thus takes two.
  EXPECT_EQ(third.take(1), 1u);
  EXPECT_EQ(fourth.take(2), 2u);
}

TEST(Room, TurnsGrowWhileTheLineGoesRoundFastAndAreOnePlaceOnceItIsSlow) {
  constexpr std::size_t most = 4;
  Room room(1, most);
  EXPECT_EQ(room.try_take(1), 1u);
  std::array<Room::Claim, 2> claims{Room::Claim(room), Room::Claim(room)};
  // Far more than the roughly 10,000 places handed over below, so neither claim is satisfied and
  // leaves the line.
  constexpr std::size_t wanted = 1'000'000;
  std::array<std::size_t, 2> taken{};
  // Gives back the one place and yields who was given it.
  const auto hand_over = [&] {
    room.give_back(1);
    for (std::size_t i = 0; i < claims.size(); ++i) {
      const std::size_t now = claims[i].take(wanted - taken[i]);
      taken[i] += now;
      if (now != 0) return i;
    }
    throw std::logic_error("the place went to nobody");
  };
  // Both must be in line before the first place comes back.
  for (auto& claim : claims) EXPECT_EQ(claim.take(wanted), 0u);

  // Rounds of a few places take far less than a millisecond, unless the machine stalls them.
  std::size_t longest = 0;
  // `last` starts at 2, which is no claim's index, so the first place begins a run of one. The
  // loop ends as soon as one claim gets four places in a row.
  for (std::size_t run = 0, last = 2, i = 0; i < 10'000 && longest < most; ++i) {
    const std::size_t to = hand_over();
    run = to == last ? run + 1 : 1;
    last = to;
    longest = std::max(longest, run);
  }
  EXPECT_EQ(longest, most);

  // A round that lasts long ends the turns at once, and they stay one place.
  std::vector<std::size_t> order;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(Room::slow_round);
    order.push_back(hand_over());
  }
  // The first result may still belong to a turn that began in the fast rounds, so only later
  // neighbours are compared.
  EXPECT_NE(order[1], order[2]);
  EXPECT_NE(order[2], order[3]);
}

TEST(Room, ClosingEndsEveryClaimAndTakingButLetsPlacesComeBack) {
  Room room(2);
  EXPECT_EQ(room.try_take(2), 2u);
  Room::Claim claim(room);
  EXPECT_EQ(claim.take(1), 0u);
  room.close();
  EXPECT_TRUE(room.is_closed());
  // Places may still be returned after closing, but being free again does not make them available
  // to old claims, newcomers or new claims.
  room.give_back(2);
  EXPECT_EQ(claim.take(1), 0u);
  EXPECT_EQ(room.try_take(1), 0u);
  EXPECT_EQ(Room::Claim(room).take(1), 0u);
}

/// Waits until a claim has some of `wanted` places, or the room is closed, and counts its polls.
struct Places {
  Room& room;
  std::size_t wanted;
  // Initialised from `room`, so it must stay declared after it.
  Room::Claim claim{room};
  std::size_t got = 0;
  std::atomic<int> polls = 0;

  bool poll() {
    got += claim.take(wanted - got);
    // Raised after `take` has put the claim in line, so whoever sees the count knows that the
    // claim is waiting.
    polls.fetch_add(1, std::memory_order_release);
    // Any places at all are enough, not only the full number. Zero from `take` therefore means
    // that the room is closed.
    return got != 0 || room.is_closed();
  }
  std::size_t take() const { return got; }
};

TEST(Room, PlacesThatATaskFreesReachAClaimantElsewhereInOneWakeWhenItsTurnEnds) {
  Runtime runtime(2);
  Room room(8);
  EXPECT_EQ(room.try_take(8), 8u);
  Places waiting{room, 8};
  // The await ends with the first places it gets, so 8 is possible only if one wake brings all
  // eight together.
  const JoinHandle claimant = runtime.next_executor().spawn(
      [](Places* places) -> Task<> { EXPECT_EQ(co_await *places, 8u); }(&waiting));
  while (waiting.polls.load(std::memory_order_acquire) == 0) {
  }
  const JoinHandle giver = runtime.next_executor().spawn([](Places* places) -> Task<> {
    // Eight separate returns in one turn. Were each to wake the claimant, it would be polled
    // within the turn and take fewer than 8.
    for (int i = 0; i < 8; ++i) places->room.give_back(1);
    const Instant until = Clock::now() + 20ms;
    while (Clock::now() < until) EXPECT_EQ(places->polls, 1);
    co_return;
  }(&waiting));
  wait_until([&] { return claimant.is_finished() && giver.is_finished(); });
  EXPECT_EQ(waiting.polls, 2);

  // Closing wakes a claimant at once.
  Places closed_out{room, 1};
  const JoinHandle shut_out = runtime.next_executor().spawn(
      [](Places* places) -> Task<> { EXPECT_EQ(co_await *places, 0u); }(&closed_out));
  while (closed_out.polls.load(std::memory_order_acquire) == 0) {
  }
  room.close();
  wait_until([&] { return shut_out.is_finished(); });
}

TEST(Room, APlaceGivenBackAsAClaimJoinsIsNotMissed) {
  Room room(1);
  race_give_backs_with_waits<Room>(
      room,
      [](Room* shared) -> Task<> {
        Places place{*shared, 1};
        EXPECT_EQ(co_await place, 1u);
        shared->give_back(1);
      },
      [](Room& shared, unsigned spins) {
        // Zero while the waiter has the place, in which case zero is given back too and the count
        // of places stays right.
        const std::size_t taken = shared.try_take(1);
        spin_for(spins);
        shared.give_back(taken);
      });
}

struct Arena {
  static constexpr std::size_t permits = 3;

  Arena(std::size_t capacity, std::size_t receive_batch, Staging staging)
      : ends(channel<Tracked>(capacity, receive_batch, staging)) {}

  // Destroyed after `live`, which queued items count down, so the channel has to be drained before
  // the arena goes.
  std::pair<Sender<Tracked>, Receiver<Tracked>> ends;
  Semaphore semaphore{permits};
  Mutex<long> counter;
  std::atomic<int> live = 0;
  std::atomic<long> sent = 0;
  std::atomic<long> received = 0;
  // Copied from `counter` under its lock, so that the test can read the latest value without
  // taking the lock.
  std::atomic<long> increments = 0;
};

// One number picks both limit and operation. For example, 42 gives a limit of 42 µs, as 42 % 8 is
// not 0, and a receive, as 42 / 8 % 4 is 1. One in eight steps has no limit and ends only by
// success or abort.
Task<> random_step(Arena& arena, unsigned choice) {
  const TimeLimit limit = choice % 8 == 0 ? TimeLimit() : std::chrono::microseconds(choice % 50);
  if (choice / 8 % 4 == 0) {
    const auto sent = co_await timeout(limit, arena.ends.first.send(Tracked(arena.live)));
    // No suspension lies between the completed send and this count, so an abort cannot separate
    // them. The same holds for receives.
    if (sent) ++arena.sent;
  } else if (choice / 8 % 4 == 1) {
    const auto item = co_await timeout(limit, arena.ends.second.recv());
    if (item) ++arena.received;
  } else if (choice / 8 % 4 == 2 && choice % 3 == 0) {
    const auto permit = arena.semaphore.try_acquire();
    // Suspends while the permit is held, so that an abort can strike then and has to give the
    // permit back. The branches below do the same.
    co_await yield_now();
  } else if (choice / 8 % 4 == 2) {
    const auto permit = co_await timeout(limit, arena.semaphore.acquire(1 + (choice % 2)));
    co_await yield_now();
  } else {
    const auto counter = co_await timeout(limit, arena.counter.lock());
    co_await yield_now();
    if (counter) arena.increments = ++**counter;
  }
}

Task<> random_steps(Arena& arena, unsigned seed) {
  // The seed makes each task's choices repeatable, though not how the tasks interleave.
  std::minstd_rand random(seed);
  while (true) co_await random_step(arena, static_cast<unsigned>(random()));
}

/// Never gives up, so it hangs if another waiter's cancellation swallows its wake-up.
Task<> steady_user(Arena& arena) {
  for (int i = 0; i < 2000; ++i) {
    // Takes all three permits, so it needs every other holder to return its own. A permit lost by
    // a cancelled task would stop it here for good.
    const auto all = co_await arena.semaphore.acquire(Arena::permits);
    co_await arena.ends.first.send(Tracked(arena.live));
    ++arena.sent;
  }
  // Depends on the crowd to send what it receives, and the crowd is refilled until this task is
  // finished.
  for (int i = 0; i < 2000; ++i) {
    co_await arena.ends.second.recv();
    ++arena.received;
  }
}

Task<> abort_at_random(Arena& arena) {
  const JoinHandle steady = Executor::next().spawn(steady_user(arena));
  std::deque<JoinHandle> crowd;
  for (unsigned seed = 1; !steady.is_finished() || !crowd.empty(); ++seed) {
    if (!steady.is_finished()) crowd.push_back(Executor::next().spawn(random_steps(arena, seed)));
    // The first fifteen rounds only add tasks. From the sixteenth on, each round adds one and
    // aborts the oldest, and once the steady user is done the rest are aborted without
    // replacement.
    if (crowd.size() < 16 && !steady.is_finished()) continue;
    co_await sleep(std::chrono::microseconds(seed % 100));
    crowd.front().abort();
    // Waits for the aborted task to be gone, so that none still uses the arena when this returns.
    std::ignore = co_await crowd.front().join();
    crowd.pop_front();
  }
}

TEST(Cancellation, RandomAbortsAndTimeoutsLoseNoItemPermitOrWakeUp) {
  struct Case {
    std::size_t capacity;
    std::size_t receive_batch;
    Staging staging;
  };
  for (const auto& [capacity, receive_batch, staging] : {Case{2, 1, Staging::None},
                                                         {4, 3, Staging::None},
                                                         {40, 8, Staging::None},
                                                         {4, 1, Staging::PerTurn}}) {
    Arena arena(capacity, receive_batch, staging);
    // The temporary runtime is destroyed at the end of this statement, so no task runs during the
    // checks below.
    Runtime(4).block_on(abort_at_random(arena));
    while (arena.ends.second.try_recv()) ++arena.received;
    // Each item that went in came out, counting those just drained. An item sent but destroyed
    // with a cancelled receive would make the sides differ.
    EXPECT_EQ(arena.sent, arena.received);
    EXPECT_EQ(arena.live, 0);
    // Acquiring all three permits on the first poll shows that none was lost. The lock below is
    // checked in the same way.
    EXPECT_TRUE(arena.semaphore.acquire(Arena::permits).poll());
    EXPECT_TRUE(arena.counter.lock().poll());
    EXPECT_GT(arena.increments, 0);
  }
}

TEST(Blocking, RunsOffTheWorkerAndSurvivesAThrow) {
  as_task([]() -> Task<> {
    auto where = run_blocking([] { return std::this_thread::get_id(); });
    const auto thread = co_await where;
    EXPECT_NE(*thread, std::this_thread::get_id());
    // The exception does not reach the awaiting task. It shows only as an empty result.
    auto throwing = run_blocking([]() -> int { throw std::runtime_error("broken"); });
    const auto nothing = co_await throwing;
    EXPECT_FALSE(nothing);
  });
}

TEST(Stream, IsCloseOnExecAndRaisesNoSignal) {
  as_task([]() -> Task<> {
    const raw::Listener listener;
    const auto addresses = co_await resolve(listener.uri().substr(6));
    auto stream = co_await Stream::connect(addresses->front());
    EXPECT_EQ(::fcntl(stream->fd().get(), F_GETFD), FD_CLOEXEC);
    listener.accept().close();
    // Writes may still succeed for a while after the peer has closed, so the loop goes on until
    // one fails. That first error may be a reset connection, and only the write after it is
    // expected to report a broken pipe. By default the matching signal would end the process.
    IoResult<> written;
    while (written) written = co_await stream->write_all("x");
    written = co_await stream->write_all("x");
    EXPECT_EQ(written.error().kind, IoErrorKind::BrokenPipe);
  });
}

TEST(ByteBuffer, SplitsWithoutCopyingAndNeverOverwritesWhatItGaveAway) {
  ByteBuffer buffer;
  buffer.append("headtail");
  const char* start = buffer.view().data();
  const Bytes head = buffer.split_to(4);
  // The same address shows that the split shares the storage instead of copying it.
  EXPECT_EQ(head.view().data(), start);
  buffer.consume(4);
  // The buffer is empty at this point, but `head` still refers to the start of the storage. The
  // new text must go elsewhere or behind it.
  buffer.append("12345678");
  EXPECT_EQ(head.view(), "head");
  EXPECT_EQ(buffer.view(), "12345678");
}

TEST(Log, EvaluatesNothingUnlessASinkWantsTheEvent) {
  // The log macros pick this name up from the scope, as the target in the expected line shows.
  constexpr std::string_view log_target = "here";
  int evaluations = 0;
  // No sink exists yet, so even an error must leave its field's argument unevaluated. Below, the
  // same goes for a message argument whose level the sink does not want.
  TARNEL_ERROR("Unwanted.").with("n", ++evaluations);
  const Logs logs(log::Level::Warn);
  TARNEL_INFO("{}", ++evaluations);
  TARNEL_WARN("Attempt #{}.", 3).with("uri", "a", "size", 5);
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(logs.count("WARN here: Attempt #3. uri=a size=5"), 1);
}

}  // namespace
}  // namespace tarnel::test
