// How the workers are shared: what each busy peer gets, and what a long turn holds back.

#include <algorithm>
#include <deque>
#include <future>
#include <numeric>
#include <thread>

#include "scenarios.hpp"

namespace bench {
namespace {

using namespace tarnel;
using Milliseconds = std::chrono::duration<double, std::milli>;

/// A message of one byte that names its sender. The smallest come fastest and crowd the most.
Frames signed_by(std::size_t sender) {
  return frames_of(Msg::copy_of(std::string(1, static_cast<char>(sender))));
}

/// Counts each message for the sender that it names.
Task<> count_by_sender(Socket socket, std::deque<Counter>& received) {
  while (true) {
    const auto message = co_await socket.recv_multipart();
    if (!message) break;
    received.at(static_cast<unsigned char>(message->back().view().front())).add();
  }
}

Task<> send_signed_for_ever(Socket socket, std::size_t sender) {
  while (true) {
    const auto sent = co_await socket.send_multipart(signed_by(sender));
    if (!sent) break;
  }
}

Frames text(std::string_view body) { return frames_of(Msg::copy_of(body)); }

Task<> arrival_of(Socket socket, std::string body, std::promise<Instant> arrived) {
  while (true) {
    const auto message = co_await socket.recv_multipart();
    if (!message) co_return;
    if (message->back().view() == body) break;
  }
  arrived.set_value(Clock::now());
}

/// Sends and then keeps its worker for `turn` without a suspension.
Task<> send_then_compute(Socket socket, Duration turn, std::promise<void> computing) {
  std::ignore = co_await socket.send_multipart(text("a"));
  computing.set_value();
  const Instant until = Clock::now() + turn;
  while (Clock::now() < until) {
  }
}

Task<> send_noting_when(Socket socket, std::string body, std::promise<Instant> sent) {
  sent.set_value(Clock::now());
  std::ignore = co_await socket.send_multipart(text(body));
}

}  // namespace

double least_share(std::size_t senders) {
  std::deque<Counter> received(senders);
  // A worker for each processor, as an application has. The receiver's worker also carries its
  // first connection, the first sender's session, as each joins only once the one before has been
  // heard; each sender has a worker of its own.
  Rig rig(std::max<std::size_t>(senders + 1, std::thread::hardware_concurrency()));
  const Socket receiver = rig.open(SocketType::Pull, rig.worker(0));
  const std::string uri = rig.bind(receiver);
  Rig::run_beside(receiver, count_by_sender(receiver, received));
  std::vector<Socket> sending;
  for (std::size_t i = 0; i < senders; ++i) {
    const Socket& sender = sending.emplace_back(rig.open(SocketType::Push, rig.worker(i + 1)));
    rig.connect(sender, uri);
    rig.must(sender.send_multipart(signed_by(i)));
    while (received[i].get() == 0) std::this_thread::sleep_for(1ms);
  }
  for (std::size_t i = 0; i < senders; ++i) {
    Rig::run_beside(sending[i], send_signed_for_ever(sending[i], i));
  }
  std::this_thread::sleep_for(150ms);
  const auto counts = [&] {
    std::vector<double> all;
    for (const Counter& counter : received) all.push_back(static_cast<double>(counter.get()));
    return all;
  };
  const std::vector<double> before = counts();
  std::this_thread::sleep_for(500ms);
  std::vector<double> shares = counts();
  std::ranges::transform(shares, before, shares.begin(), std::minus());
  const double even = std::reduce(shares.begin(), shares.end()) / static_cast<double>(senders);
  return std::ranges::min(shares) / even;
}

double delay_beside_long_turn() {
  // The receiver, the sending socket, the long turn and the other sender have a worker each.
  Rig rig(4);
  const Socket pull = rig.open(SocketType::Pull, rig.worker(0));
  const Socket push = rig.open(SocketType::Push, rig.worker(1));
  rig.connect(push, rig.bind(pull));
  rig.must(push.send_multipart(text("connected")));
  rig.must(pull.recv_multipart());

  std::promise<Instant> arrived;
  std::future<Instant> has_arrived = arrived.get_future();
  rig.worker(0).spawn(arrival_of(pull, "b", std::move(arrived)));
  std::promise<void> computing;
  std::future<void> is_computing = computing.get_future();
  rig.worker(2).spawn(send_then_compute(push, 300ms, std::move(computing)));
  is_computing.wait();
  std::promise<Instant> sent;
  std::future<Instant> was_sent = sent.get_future();
  rig.worker(3).spawn(send_noting_when(push, "b", std::move(sent)));
  return Milliseconds(has_arrived.get() - was_sent.get()).count();
}

}  // namespace bench
