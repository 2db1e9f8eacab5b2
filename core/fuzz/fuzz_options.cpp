// A refused value changes nothing, and what reads back can be set again to the same effect.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "socket/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnel;
  FuzzedDataProvider input(data, size);
  const SocketFacts facts{SocketType::Dealer, ""};
  // Kept across the whole loop, so each value meets the state that earlier ones left.
  SocketOptions options;
  while (input.remaining_bytes() > 0) {
    const auto id = input.ConsumeIntegralInRange<std::int32_t>(-1, 1200);
    const std::string value = input.ConsumeRandomLengthString(300);
    // The debug text serves as the snapshot, so only what it prints is compared.
    const std::string before = debug(options);
    if (!apply_core_option_value(options, id, value) && debug(options) != before) std::abort();

    const auto read = retrieve_core_option_value(id, options, facts);
    // An option that cannot be read has nothing to set again, and these two are not tried.
    if (!read || id == option::TYPE || id == option::LAST_ENDPOINT) continue;
    if (!apply_core_option_value(options, id, *read)) std::abort();
    // Setting the value just read must leave the same value to read.
    if (retrieve_core_option_value(id, options, facts) != read) std::abort();
  }
  return 0;
}
