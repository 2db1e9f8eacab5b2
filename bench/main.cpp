// Runs the one scenario named on the command line and prints its figure. run.js makes the table.

#include <sys/resource.h>

#include <functional>
#include <map>

#include "scenarios.hpp"

int main(int argc, char** argv) {
  using namespace bench;
  using enum tarnel::SocketType;
  constexpr std::size_t small = 64;
  constexpr std::size_t large = 64 << 10;
  // The entries only hold what to call, so building the map runs no scenario. Being ordered by
  // name, it also gives the list below in alphabetical order.
  const std::map<std::string, std::function<double()>> scenarios{
      {"push-small", [] { return one_way(Push, Pull, "tcp", small); }},
      {"push-large", [] { return one_way(Push, Pull, "tcp", large); }},
      {"push-ipc", [] { return one_way(Push, Pull, "ipc", small); }},
      {"push-inproc", [] { return one_way(Push, Pull, "inproc", small); }},
      {"dealer-small", [] { return one_way(Dealer, Router, "tcp", small); }},
      {"push-8", [] { return fan_in(8); }},
      {"push-64", [] { return fan_in(64); }},
      {"dealer-allocations", [] { return allocations_one_way(Dealer, Router, "tcp", small); }},
      {"push-allocations", [] { return allocations_one_way(Push, Pull, "tcp", small); }},
      {"round-trips", round_trips},
      {"pub-8", [] { return fan_out(8); }},
      {"plain-small", [] { return plain_one_way(small); }},
      {"plain-large", [] { return plain_one_way(large); }},
      {"plain-round-trips", plain_round_trips},
      {"dealers-10", [] { return busy_dealers(10); }},
      {"dealers-1000", [] { return busy_dealers(1000); }},
      {"greet-100", [] { return greeting_microseconds(100); }},
      {"greet-1000", [] { return greeting_microseconds(1000); }},
      {"idle-memory", idle_kib_per_connection},
      {"idle-processor", idle_percent_of_a_core},
      {"slow-receiver", slow_receiver_growth_kib},
      {"least-share-4", [] { return least_share(4); }},
      {"long-turn", delay_beside_long_turn},
  };
  // The count is tested first, so argv[1] is read only when it was given. The list goes to stderr
  // and leaves stdout empty for whoever reads the figure.
  if (argc != 2 || !scenarios.contains(argv[1])) {
    fmt::print(stderr, "Name one scenario:\n");
    for (const auto& [name, scenario] : scenarios) fmt::print(stderr, "  {}\n", name);
    return 2;
  }
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  // Raises the soft limit to the hard one, which needs no privilege. It has to come before the
  // scenario: greet-1000 keeps both ends of more than 1000 connections in this process, so it
  // needs over 2000 descriptors.
  descriptors.rlim_cur = descriptors.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &descriptors);
  // The name is known to be present by now, so at() finds it.
  fmt::print("{}\n", scenarios.at(argv[1])());
}
