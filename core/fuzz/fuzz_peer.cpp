// A peer's bytes, through greeting, security, READY and frames, over a real stream. However they
// are split into reads, the outcome must be the same.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>

#include "sessionx/protocol_handler.hpp"
#include "support/raw_peer.hpp"
#include "tarnel.hpp"

namespace {

using namespace tarnel;

struct Scenario {
  bool is_server;
  bool use_plain;
  std::string bytes;
};

/// Valid bytes for the first few steps, so that the later ones are reached at once.
std::string valid_opening(const Scenario& scenario, int steps) {
  std::string bytes;
  if (steps >= 1) bytes += raw::greeting(scenario.use_plain ? "PLAIN" : "NULL");
  if (steps >= 2 && scenario.use_plain) {
    bytes += scenario.is_server ? raw::hello("u", "p") : raw::command("\x07WELCOME");
  }
  if (steps >= 3) bytes += raw::ready("DEALER");
  return bytes;
}

/// Everything that the handler makes of the stream, up to the error that ends it.
Task<std::string> transcribe(ZmtpProtocolHandlerX& handler) {
  while (!handler.is_handshake_complete()) {
    const auto step = co_await handler.advance_handshake_step_impl();
    if (!step) co_return debug(step.error());
  }
  std::string transcript(handler.findings().identity.value_or(Blob()).view());
  while (true) {
    const auto frame = co_await handler.read_data_frame_impl();
    if (!frame) co_return transcript + debug(frame.error());
    transcript.append(debug(*frame)).append(frame->view());
    if (!frame->is_command()) continue;
    const auto handled = handler.heartbeat().process_heartbeat_command_impl(*frame);
    if (!handled) co_return transcript + debug(handled.error());
  }
}

Task<> feed(const raw::Peer& peer, std::string_view bytes, std::string piece_sizes) {
  for (const char piece_size : piece_sizes) {
    const std::string_view piece = bytes.substr(0, static_cast<unsigned char>(piece_size));
    peer.write(piece);
    bytes.remove_prefix(piece.size());
    co_await async::yield_now();
  }
  peer.write(bytes);
  ::shutdown(peer.fd(), SHUT_WR);
}

Task<std::string> play(const Scenario& scenario, std::string piece_sizes) {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends.data()) != 0) std::abort();
  const raw::Peer peer(ends[0]);
  auto config = std::make_shared<ZmtpEngineConfig>();
  config->use_plain = scenario.use_plain;
  config->plain_username = "u";
  config->plain_password = "p";
  ZmtpProtocolHandlerX handler(1, scenario.is_server, async::Stream(*async::Fd::adopt(ends[1])),
                               config);

  auto transcript = transcribe(handler);
  co_await async::select(transcript, feed(peer, scenario.bytes, std::move(piece_sizes)));
  co_return co_await transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static async::Runtime* const runtime = [] {
    // With a sink, the arguments of every log event are exercised too.
    log::set_sink([](const log::Event&) {});
    return new async::Runtime(1);
  }();

  FuzzedDataProvider input(data, size);
  Scenario scenario{input.ConsumeBool(), input.ConsumeBool(), ""};
  scenario.bytes = valid_opening(scenario, input.ConsumeIntegralInRange(0, 3));
  std::string piece_sizes(input.ConsumeIntegralInRange(0, 32), '\0');
  for (char& piece_size : piece_sizes) piece_size = input.ConsumeIntegral<char>();
  scenario.bytes += input.ConsumeRemainingBytesAsString();

  if (runtime->block_on(play(scenario, "")) != runtime->block_on(play(scenario, piece_sizes))) {
    std::abort();
  }
  return 0;
}
