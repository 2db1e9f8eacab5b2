// How the cost of a socket grows with its peers. Raw peers take no memory of this process.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <thread>

#include "scenarios.hpp"
#include "support/raw_peer.hpp"

namespace bench {
namespace {

using namespace tarnel;

// The number of peers that both idle scenarios join; the memory figure is divided by it.
constexpr std::size_t crowd_size = 1000;

double resident_kib() {
  double total_pages = 0;
  double resident_pages = 0;
  // The first two fields are the total and the resident size, both in pages. A failed read leaves
  // 0.
  std::ifstream("/proc/self/statm") >> total_pages >> resident_pages;
  return resident_pages * ::getpagesize() / 1024;
}

/// An echoing ROUTER whose peers have each had one answer.
class Crowd {
 public:
  Crowd() : router_(rig_.open(SocketType::Router)), uri_(rig_.bind(router_)) {
    Rig::run_beside(router_, echo_for_ever(router_, rig_.received));
  }

  void add(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const raw::Peer& peer = peers_.emplace_back(raw::Peer::join(uri_, "REQ"));
      peer.send({"", "hello"});
      // Waiting for the answer means that the connection is complete and has carried a message
      // both ways before the caller measures anything.
      peer.recv();
    }
  }

 private:
  // The order matters: router_ is opened on rig_, and uri_ comes from binding router_, so each
  // needs those above it initialised first.
  Rig rig_;
  Socket router_;
  std::string uri_;
  std::vector<raw::Peer> peers_;
};

Task<> receive_slowly(Socket socket) {
  while (true) {
    // Ten messages and then at least 1 ms of sleep make at most about 10,000 a second.
    for (int i = 0; i < 10; ++i) std::ignore = co_await socket.recv_multipart();
    co_await async::sleep(1ms);
  }
}

Task<> send_fresh_messages(Socket socket) {
  const std::string payload(1024, 'x');
  while (true) std::ignore = co_await socket.send_multipart(frames_of(Msg::copy_of(payload)));
}

}  // namespace

double busy_dealers(std::size_t count) {
  constexpr std::size_t in_flight = 16;
  Rig rig;
  const Socket router = rig.open(SocketType::Router);
  const std::string uri = rig.bind(router);
  Rig::run_beside(router, echo_for_ever(router, rig.received));
  std::vector<Socket> dealers;
  for (std::size_t i = 0; i < count; ++i) {
    const Socket& dealer = dealers.emplace_back(rig.open(SocketType::Dealer));
    rig.connect(dealer, uri);
    // One exchange for each dealer before the load starts, so that the measured time holds no
    // connecting. The router counts these messages too.
    rig.must(dealer.send_multipart(frames_of(Msg())));
    rig.must(dealer.recv_multipart());
  }
  for (const Socket& dealer : dealers) Rig::run_beside(dealer, ask_for_ever(dealer, in_flight));
  return rig.received.measure_rate();
}

double greeting_microseconds(std::size_t present) {
  Crowd crowd;
  crowd.add(present);
  // As many as the default connection limit leaves room for.
  std::vector<Duration> costs(23);
  for (Duration& cost : costs) {
    const Instant start = Clock::now();
    crowd.add(1);
    cost = Clock::now() - start;
  }
  // Sorted for the median, which a few slow greetings do not move: of 23 costs, index 11 has
  // eleven on either side.
  std::ranges::sort(costs);
  return std::chrono::duration<double, std::micro>(costs[costs.size() / 2]).count();
}

double idle_kib_per_connection() {
  Crowd crowd;
  const double before = resident_kib();
  crowd.add(crowd_size);
  return (resident_kib() - before) / crowd_size;
}

double idle_percent_of_a_core() {
  Crowd crowd;
  crowd.add(crowd_size);
  // Processor time of all threads of the process, not time on the wall: 0.05 s of it during the
  // one-second sleep gives 5.
  const std::clock_t before = std::clock();
  std::this_thread::sleep_for(1s);
  return 100.0 * static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
}

double slow_receiver_growth_kib() {
  Rig rig;
  const Socket pull = rig.open(SocketType::Pull);
  const Socket push = rig.open(SocketType::Push);
  rig.connect(push, rig.bind(pull));
  Rig::run_beside(pull, receive_slowly(pull));
  Rig::run_beside(push, send_fresh_messages(push));
  std::this_thread::sleep_for(500ms);
  // Taken once the queues have had half a second to fill, so that only later growth counts. The
  // result is negative if memory shrinks.
  const double settled = resident_kib();
  std::this_thread::sleep_for(1500ms);
  return resident_kib() - settled;
}

}  // namespace bench
