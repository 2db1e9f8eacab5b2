// The three steps of the handshake.

#include "log/log.hpp"
#include "log/utf8.hpp"
#include "protocol/zmtp/command.hpp"
#include "security/negotiation.hpp"
#include "sessionx/protocol_handler.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::sessionx::protocol_handler::handshake";

/// Bounds each write, and the reading of each greeting or frame.
constexpr Duration io_limit = 15s;

// Two results come back nested: whether the time ran out and, inside that, what the operation
// itself yielded. Only the first is turned into `Timeout` here. The limit spans the whole
// operation, so a greeting that trickles in over many reads still has 15 seconds in all.
template <class T>
Task<Result<T>> within_io_limit(Task<Result<T>> operation) {
  auto outcome = co_await async::timeout(io_limit, operation);
  if (!outcome) co_return fail(ZmqError::Timeout);
  co_return std::move(*outcome);
}

ZmtpReady::Properties local_properties(const ZmtpEngineConfig& config) {
  const std::string& type = config.socket_type_name;
  ZmtpReady::Properties properties{{"Socket-Type", type}};
  const Blob identity = config.routing_id.value_or(Blob());
  const bool is_routable = type == "DEALER" || type == "ROUTER" || type == "REQ";
  // An identity over the limit is left out without an error. With no routing id configured, a
  // DEALER still announces an empty Identity, while a PUB announces only its Socket-Type.
  if (is_routable && identity.view().size() <= max_routing_id_size) {
    properties.emplace("Identity", identity.view());
  }
  return properties;
}

}  // namespace

// A step counts as passed only after it has succeeded: a failure returns early and leaves
// `handshake_step_` where it was. Once Done, further calls succeed and do nothing.
Task<Result<>> ZmtpProtocolHandlerX::advance_handshake_step_impl() {
  switch (handshake_step_) {
    case Step::Greeting:
      TARNEL_CO_TRY(co_await exchange_greetings_impl());
      handshake_step_ = Step::Security;
      break;
    case Step::Security:
      TARNEL_CO_TRY(co_await perform_security_handshake_step_impl());
      handshake_step_ = Step::Ready;
      break;
    case Step::Ready:
      TARNEL_CO_TRY(co_await perform_ready_exchange_step_impl());
      handshake_step_ = Step::Done;
      break;
    case Step::Done:
      break;
  }
  co_return {};
}

Task<Result<>> ZmtpProtocolHandlerX::exchange_greetings_impl() {
  ByteBuffer ours;
  ZmtpGreeting::encode(local_mechanism_field(*engine_config_), is_server_, ours);
  // Both roles send before they read. If each waited for the other's greeting first, both would
  // run into the time limit.
  TARNEL_CO_TRY(co_await send_handshake_bytes(std::move(ours), "g send"));
  TARNEL_DEBUG("Sent ZMTP greeting.").with("sca_handle", handle_, "role", is_server_ ? "S" : "C");

  const auto theirs = co_await within_io_limit(read_greeting());
  TARNEL_CO_TRY(theirs);
  // The security step dereferences this without a check, so it must not run before this step has
  // succeeded.
  peer_greeting_ = *theirs;
  co_return {};
}

Task<Result<ZmtpGreeting>> ZmtpProtocolHandlerX::read_greeting() {
  while (true) {
    const auto greeting = ZmtpGreeting::decode(read_buffer_);
    TARNEL_CO_TRY(greeting);
    if (*greeting) co_return **greeting;
    const auto count = co_await read_more(ZmtpGreeting::size, "g read");
    TARNEL_CO_TRY(count);
    if (*count == 0) co_return fail(ZmqError::ConnectionClosed);
  }
}

Task<Result<>> ZmtpProtocolHandlerX::perform_security_handshake_step_impl() {
  auto agreed = negotiate_security_mechanism(is_server_, *engine_config_, *peer_greeting_, handle_);
  TARNEL_CO_TRY(agreed);
  mechanism_ = std::move(*agreed);
  TARNEL_DEBUG("Security mechanism negotiated and initialized.")
      .with("sca_handle", handle_, "mechanism", mechanism_->name());

  // A mechanism that is complete from the start exchanges no tokens. Otherwise each pass sends or
  // reads at least one, and completion and error are looked at again before the next.
  while (!mechanism_->is_complete()) {
    if (mechanism_->is_error()) {
      co_return fail(ZmqError::SecurityError,
                     mechanism_->error_reason().value_or("Unknown security error"));
    }
    TARNEL_CO_TRY(co_await exchange_token());
  }

  // The old mechanism lives until the end of this statement, long enough for `into_framer()`. The
  // replacement keeps `mechanism_` from being left null, even if the conversion fails.
  auto secured = std::exchange(mechanism_, initialize_null())->into_framer();
  TARNEL_CO_TRY(secured);
  framer_ = std::move(secured->framer);
  if (secured->identity) {
    findings_.identity = Blob(*secured->identity);
    findings_.identity_is_user_name = true;
  }
  co_return {};
}

/// Sends the mechanism's next token or, if it has none, reads the peer's and answers it.
Task<Result<>> ZmtpProtocolHandlerX::exchange_token() {
  const auto ours = mechanism_->produce_token();
  TARNEL_CO_TRY(ours);
  if (*ours) {
    TARNEL_DEBUG("Handshake: Producing and sending security token.")
        .with("sca_handle", handle_, "token_len", (*ours)->size(), "mechanism", mechanism_->name());
    // Returning after one token lets the caller check for completion before anything is read. A
    // mechanism that finishes with its own token would otherwise wait for a peer that has nothing
    // more to say.
    co_return co_await send_handshake_command_frame_impl(Msg::copy_of(**ours));
  }

  TARNEL_TRACE("Handshake: Waiting to read security token from peer.")
      .with("sca_handle", handle_, "mechanism", mechanism_->name());
  const auto theirs = co_await within_io_limit(read_handshake_command_frame_impl());
  TARNEL_CO_TRY(theirs);
  TARNEL_DEBUG("Handshake: Read and processing peer's security token.")
      .with("sca_handle", handle_, "token_len", theirs->size(), "mechanism", mechanism_->name());
  const auto action = mechanism_->process_token(theirs->view());
  TARNEL_CO_TRY(action);
  if (*action == TokenAction::Proceed) co_return {};

  const auto reply = mechanism_->produce_token();
  TARNEL_CO_TRY(reply);
  if (!*reply) {
    co_return fail(ZmqError::Internal,
                   "Mechanism requested ProduceAndSend but then produced no token.");
  }
  TARNEL_DEBUG("Handshake: Immediately producing and sending reply token.")
      .with("sca_handle", handle_, "token_len", (*reply)->size());
  co_return co_await send_handshake_command_frame_impl(Msg::copy_of(**reply));
}

// The roles take opposite orders: the client sends first, and the server answers only once it has
// accepted the client's READY. A rejected client therefore gets no READY back, and two ends that
// both act as server would wait until the time limit.
Task<Result<>> ZmtpProtocolHandlerX::perform_ready_exchange_step_impl() {
  if (!is_server_) {
    TARNEL_CO_TRY(co_await send_ready());
    TARNEL_DEBUG("Client sent READY.").with("sca_handle", handle_);
  }
  const auto frame = co_await within_io_limit(read_handshake_command_frame_impl());
  TARNEL_CO_TRY(frame);
  TARNEL_CO_TRY(accept_ready(*frame));
  if (is_server_) {
    TARNEL_CO_TRY(co_await send_ready());
    TARNEL_DEBUG("Server sent READY.").with("sca_handle", handle_);
  }
  co_return {};
}

Task<Result<>> ZmtpProtocolHandlerX::send_ready() {
  return send_handshake_command_frame_impl(
      ZmtpReady::create_msg(local_properties(*engine_config_)));
}

Result<> ZmtpProtocolHandlerX::accept_ready(const Msg& frame) {
  const auto command = ZmtpCommand::parse(frame);
  if (!command || command->kind != ZmtpCommand::Ready) {
    return fail(ZmqError::ProtocolViolation, "Expected READY");
  }
  // A Socket-Type that is not valid UTF-8 is treated as missing. Neither case fails the handshake;
  // `findings_.socket_type` merely stays empty.
  if (const auto type = command->properties.find("Socket-Type"); type && is_utf8(*type)) {
    TARNEL_DEBUG("Peer announced its Socket-Type in READY command.")
        .with("sca_handle", handle_, "peer_type", *type);
    findings_.socket_type = *type;
  } else {
    TARNEL_WARN(
        "Peer did not announce Socket-Type in READY command. Assuming legacy or non-compliant "
        "peer.")
        .with("sca_handle", handle_);
  }
  TARNEL_DEBUG("Recvd peer READY.").with("sca_handle", handle_);

  const std::string_view identity = command->properties.find("Identity").value_or("");
  // An empty or overlong Identity is ignored, and whatever the security step found stays. An
  // acceptable one replaces that and clears the flag, so the two fields must change together.
  if (!identity.empty() && identity.size() <= max_routing_id_size) {
    findings_.identity = Blob(identity);
    findings_.identity_is_user_name = false;
  }
  return {};
}

Task<Result<Msg>> ZmtpProtocolHandlerX::read_handshake_command_frame_impl() {
  while (true) {
    // Decoding comes before reading because an earlier read may have brought this frame along with
    // the previous one. Waiting for new bytes could then stall until the time limit.
    if (auto frame = handshake_parser_.decode_from_buffer(read_buffer_)) {
      heartbeat_.record_activity();
      if (frame->is_command()) co_return std::move(*frame);
      TARNEL_ERROR("Expected COMMAND frame during handshake, but received a data frame.")
          .with("sca_handle", handle_);
      co_return fail(ZmqError::ProtocolViolation, "Expected COMMAND frame in handshake");
    }
    const auto count =
        co_await read_more(handshake_parser_.pending_length(), "handshake command read");
    TARNEL_CO_TRY(count);
    if (*count == 0) co_return fail(ZmqError::ConnectionClosed);
  }
}

// This is no coroutine: the frame is encoded during the call, and the bytes move into the
// coroutine that sends them. Neither `frame` nor the local buffer has to outlive the return.
Task<Result<>> ZmtpProtocolHandlerX::send_handshake_command_frame_impl(Msg frame) {
  frame.set_flags(MsgFlags::COMMAND);
  ByteBuffer bytes;
  ZmtpCodec::encode(frame, bytes);
  return send_handshake_bytes(std::move(bytes), "handshake command send");
}

Task<Result<>> ZmtpProtocolHandlerX::send_handshake_bytes(ByteBuffer bytes,
                                                          std::string_view activity) {
  const auto written = co_await async::timeout(io_limit, stream_->write_all(bytes.view()));
  // Part of the bytes may already be out by now, so the stream cannot be used for another attempt.
  if (!written) co_return fail(ZmqError::Timeout);
  if (!*written) co_return fail(ZmqError::from_io_endpoint(written->error(), activity));
  heartbeat_.record_activity();
  co_return {};
}

}  // namespace tarnel
