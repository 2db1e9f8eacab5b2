/*
 * Sets up the handler for one stream and takes it down again. Shutdown drops the handshake state
 * and buffered input, uncorks the socket, shuts down the write side and then lets go of the
 * stream.
 */
#include "sessionx/protocol_handler.hpp"

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::sessionx::protocol_handler";

}  // namespace

// `heartbeat_` reads the config through the member because the parameter has been moved from by
// then, so `engine_config_` must stay declared before it.
ZmtpProtocolHandlerX::ZmtpProtocolHandlerX(Handle handle, bool is_server, async::Stream stream,
                                           std::shared_ptr<const ZmtpEngineConfig> engine_config)
    : handle_(handle),
      is_server_(is_server),
      engine_config_(std::move(engine_config)),
      stream_(std::move(stream)),
      heartbeat_(handle, *engine_config_) {
  if (engine_config_->use_cork) cork_info_ = TcpCorkInfoX::of(*stream_);
}

void ZmtpProtocolHandlerX::clear_handshake_state() {
  TARNEL_TRACE("Clearing handshake state and buffers.").with("sca_handle", handle_);
  peer_greeting_.reset();
  read_buffer_ = {};
  mechanism_ = std::make_unique<NullMechanism>();
  framer_ = std::make_unique<NullFramer>();
}

Task<> ZmtpProtocolHandlerX::initiate_stream_shutdown() {
  TARNEL_DEBUG("ZmtpProtocolHandlerX: Initiating stream shutdown.").with("sca_handle", handle_);
  clear_handshake_state();
  // A second call finds no stream and ends here.
  if (!stream_) co_return;
  // Corked bytes are let out before the write side closes.
  if (cork_info_) co_await cork_info_->apply_cork_state(handle_, false);
  if (const auto shut = stream_->shutdown_write()) {
    TARNEL_DEBUG("Stream shutdown() successful.").with("sca_handle", handle_);
  } else {
    TARNEL_WARN("Error during stream shutdown().")
        .with("sca_handle", handle_, "error", shut.error().message);
  }
  stream_.reset();
}

}  // namespace tarnel
