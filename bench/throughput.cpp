/*
 * Drives the library's sockets at full speed and turns what arrives into messages a second or
 * allocations a message. A scenario opens sockets on a Rig, binds one to learn the URI, connects
 * the others to it and starts endless loops on the sockets' own workers. Its own thread then
 * sleeps while a Counter that a receiving loop advances is sampled twice. Nothing awaits the
 * loops, so a counter that they refer to has to outlive the rig's runtime.
 */
#include <unistd.h>

#include <deque>
#include <thread>

#include "scenarios.hpp"
#include "socket/core/socket_core.hpp"

namespace bench {

using namespace tarnel;

namespace {

/// How much `measured` grows for each one counted, over a fixed time after a warm-up.
template <class Measure>
double per_count(const Counter& counter, Measure measured) {
  while (counter.get() == 0) std::this_thread::sleep_for(1ms);
  // The wait above leaves connecting out of the figure, and this one leaves out the first burst.
  std::this_thread::sleep_for(150ms);
  const auto before = measured();
  const std::uint64_t counted_before = counter.get();
  std::this_thread::sleep_for(500ms);
  const auto counted = static_cast<double>(counter.get() - counted_before);
  return static_cast<double>(measured() - before) / counted;
}

/// A receiver on `to` and a sender on `from` that sends for ever.
void start_one_way(Rig& rig, SocketType from, SocketType to, const std::string& transport,
                   std::size_t size) {
  const Socket receiver = rig.open(to);
  const Socket sender = rig.open(from);
  rig.connect(sender, rig.bind(receiver, transport));
  Rig::run_beside(receiver, count_for_ever(receiver, rig.received));
  // The loops take their sockets by value, so they do not depend on the locals of this function.
  Rig::run_beside(sender, send_for_ever(sender, size));
}

}  // namespace

double Counter::measure_rate() const {
  using Seconds = std::chrono::duration<double>;
  // With the clock as the measure, per_count gives seconds for each message, and the inverse is
  // the rate: 0.5 s over 1,000,000 messages is 0.0000005, which makes 2,000,000 a second.
  return 1 / per_count(*this, [] { return Seconds(Clock::now().time_since_epoch()).count(); });
}

double Counter::measure_allocations() const { return per_count(*this, allocations); }

Rig::Rig(std::size_t worker_count) : runtime_(worker_count) {
  // The rotation visits every worker once in as many steps.
  for (std::size_t i = 0; i < worker_count; ++i) workers_.push_back(runtime_.next_executor());
}

// Successive sockets take successive workers in the rotation.
Socket Rig::open(SocketType type) { return open(type, runtime_.next_executor()); }

Socket Rig::open(SocketType type, const async::Executor& home) {
  return context_.socket(type, home).value();
}

std::string Rig::bind(const Socket& socket, const std::string& transport) {
  must(socket.bind(transport == "tcp"
                       ? "tcp://127.0.0.1:0"
                       : fmt::format("{}:///tmp/tarnel-bench-{}", transport, ::getpid())));
  // Port 0 lets the system choose a free port, so the address to connect to is known only after
  // the bind and is read back here.
  return must(socket.isocket->get_option(option::LAST_ENDPOINT));
}

void Rig::connect(const Socket& socket, const std::string& uri) { must(socket.connect(uri)); }

void Rig::run_beside(const Socket& socket, Task<> task) {
  socket.isocket->core()->home.spawn(std::move(task));
}

Task<> send_for_ever(Socket socket, std::size_t size) {
  // Built once, outside the loop, so that filling the payload is no part of the cost of each
  // message.
  const Bytes payload = Bytes::copy_of(std::string(size, 'x'));
  while (true) {
    const auto sent = co_await socket.send_multipart(frames_of(Msg::from_bytes(payload)));
    if (!sent) break;
  }
}

Task<> count_for_ever(Socket socket, Counter& received) {
  while (true) {
    const auto message = co_await socket.recv_multipart();
    if (!message) break;
    received.add();
  }
}

Task<> echo_for_ever(Socket socket, Counter& received) {
  while (true) {
    auto message = co_await socket.recv_multipart();
    if (!message) break;
    received.add();
    // A failed send does not end the loop; the next receive decides whether to go on.
    std::ignore = co_await socket.send_multipart(std::move(*message));
  }
}

Task<> ask_for_ever(Socket socket, std::size_t in_flight) {
  // These first requests set the load. Each answer is then sent back as the next request, so with
  // 16 at the start about 16 stay under way.
  for (std::size_t i = 0; i < in_flight; ++i) {
    std::ignore = co_await socket.send_multipart(frames_of(Msg::copy_of(std::string(64, 'x'))));
  }
  // Keeps the answers apart from the count of the router. It lives in this coroutine, which awaits
  // the loop that refers to it.
  Counter replies;
  co_await echo_for_ever(socket, replies);
}

double one_way(SocketType from, SocketType to, const std::string& transport, std::size_t size) {
  Rig rig;
  start_one_way(rig, from, to, transport, size);
  return rig.received.measure_rate();
}

double fan_in(std::size_t senders) {
  Rig rig;
  const Socket receiver = rig.open(SocketType::Pull);
  const std::string uri = rig.bind(receiver);
  Rig::run_beside(receiver, count_for_ever(receiver, rig.received));
  for (std::size_t i = 0; i < senders; ++i) {
    const Socket sender = rig.open(SocketType::Push);
    rig.connect(sender, uri);
    Rig::run_beside(sender, send_for_ever(sender, 64));
  }
  return rig.received.measure_rate();
}

double allocations_one_way(SocketType from, SocketType to, const std::string& transport,
                           std::size_t size) {
  Rig rig;
  start_one_way(rig, from, to, transport, size);
  return rig.received.measure_allocations();
}

double round_trips() {
  Rig rig;
  const Socket router = rig.open(SocketType::Router);
  const Socket dealer = rig.open(SocketType::Dealer);
  rig.connect(dealer, rig.bind(router));
  Rig::run_beside(router, echo_for_ever(router, rig.received));
  // With a single request under way, the rate shows the time of a round trip: 20,000 a second
  // means 50 microseconds each.
  Rig::run_beside(dealer, ask_for_ever(dealer, 1));
  return rig.received.measure_rate();
}

double fan_out(std::size_t subscribers) {
  // Declared before the rig, so that the counters are destroyed after the runtime whose tasks
  // write to them. There must be at least one, as the last is measured.
  std::deque<Counter> received(subscribers);
  Rig rig;
  const Socket pub = rig.open(SocketType::Pub);
  const std::string uri = rig.bind(pub);
  for (Counter& counter : received) {
    const Socket sub = rig.open(SocketType::Sub);
    rig.must(sub.set_option_raw(option::SUBSCRIBE, ""));
    rig.connect(sub, uri);
    Rig::run_beside(sub, count_for_ever(sub, counter));
  }
  // Started last, when each subscriber has set its subscription and connected.
  Rig::run_beside(pub, send_for_ever(pub, 64));
  // Every subscriber gets every message, so the last to join stands for each.
  return received.back().measure_rate() * static_cast<double>(subscribers);
}

}  // namespace bench
