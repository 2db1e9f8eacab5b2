/*
 * Runs either side of the PLAIN handshake as a small state machine. The client's produce_token()
 * emits HELLO, the server's process_token() checks it and asks for a reply, produce_token() then
 * emits WELCOME, and the client's process_token() accepts that. Every step requires the state left
 * by the one before, and a refused token goes through set_error(), which moves the state to Error.
 * Once Ready, into_framer() hands over the channel.
 */
#include "security/plain.hpp"

#include <array>

#include "log/log.hpp"
#include "log/utf8.hpp"
#include "protocol/zmtp/wire.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::security::plain";

// The most that a one-byte length prefix can announce.
constexpr std::size_t longest_credential = 255;

std::string_view name_of(PlainState state) {
  // Indexed by the enumerator's value, so the names must keep the order of PlainState.
  static constexpr std::array names{"Initializing",
                                    "ClientSendHello",
                                    "ClientExpectWelcome",
                                    "ServerExpectHello",
                                    "ServerSendWelcome",
                                    "Ready",
                                    "Error"};
  return names[std::to_underlying(state)];
}

// Both are views into the received token and last no longer than it does.
struct Credentials {
  std::string_view username;
  std::string_view password;
};

// Each take_field removes a length byte and that many characters from the front of data. User name
// "bob" with password "pw" arrives as 3, "bob", 2, "pw", seven bytes in all.
Result<Credentials> parse_hello(std::string_view data) {
  // Two empty credentials still need their two length bytes.
  if (data.size() < 2) return fail(ZmqError::SecurityError, "PLAIN HELLO body too short");
  const auto username = wire::take_field<std::uint8_t>(data);
  // Nothing left after the user name means that the password's length byte is missing.
  if (!username || data.empty()) {
    return fail(ZmqError::SecurityError, "Invalid PLAIN HELLO username length");
  }
  const auto password = wire::take_field<std::uint8_t>(data);
  if (!password) return fail(ZmqError::SecurityError, "Invalid PLAIN HELLO password length");
  return Credentials{*username, *password};
}

/// Zero exactly if the two are equal. It does the same work wherever they differ and however long
/// they are, so its timing tells a peer nothing about the secret.
std::size_t difference(std::string_view offered, const std::optional<std::string>& secret) {
  // A secret that is not configured counts as a mismatch, even against an empty offer.
  if (!secret) return 1;
  std::array<char, longest_credential> left{};
  std::array<char, longest_credential> right{};
  // Shorter values leave zeros behind them, so the loop below can run over all 255 positions
  // whatever the lengths.
  offered.copy(left.data(), left.size());
  secret->copy(right.data(), right.size());
  // Starts from the lengths because the padding hides them: "ab" and "ab" plus a zero byte fill
  // the arrays alike, but 2 ^ 3 leaves 1. Being volatile, it has to be read and written in every
  // round, which keeps the loop from being cut short.
  volatile std::size_t bits = offered.size() ^ secret->size();
  for (std::size_t i = 0; i < left.size(); ++i) {
    bits = bits | static_cast<std::uint8_t>(left[i] ^ right[i]);
  }
  return bits;
}

}  // namespace

// The role selects which pair of fields is filled. On a server username_ and password_ stay empty
// until a HELLO has been verified.
PlainMechanism::PlainMechanism(bool is_server, std::optional<std::string> username,
                               std::optional<std::string> password)
    : is_server_(is_server),
      state_(is_server ? PlainState::ServerExpectHello : PlainState::ClientSendHello) {
  (is_server ? expected_username_ : username_) = std::move(username);
  (is_server ? expected_password_ : password_) = std::move(password);
}

std::string PlainMechanism::fmt() const {
  return DebugStruct("PlainMechanism")
      .field("is_server", is_server_)
      .verbatim("state", name_of(state_))
      .field("username", username_)
      .secret("password", password_.has_value())
      .field("expected_username", expected_username_)
      .secret("expected_password", expected_password_.has_value())
      .field("_zap_metadata", metadata())
      .field("error_reason", error_reason_)
      .finish();
}

MechanismStatus PlainMechanism::status() const {
  if (state_ == PlainState::Ready) return MechanismStatus::Ready;
  return state_ == PlainState::Error ? MechanismStatus::Error : MechanismStatus::Handshaking;
}

// Yields each token once, since producing it also advances the state; a second call in a row
// returns nothing. The server becomes Ready here, as WELCOME is its last step.
Result<std::optional<std::string>> PlainMechanism::produce_token() {
  std::string token;
  if (state_ == PlainState::ClientSendHello) {
    wire::put_field<std::uint8_t>(token, "HELLO");
    // A missing credential is sent as an empty one, and a longer one is cut so that its length
    // fits the prefix: 300 characters become 255.
    wire::put_field<std::uint8_t>(token, username_.value_or("").substr(0, longest_credential));
    wire::put_field<std::uint8_t>(token, password_.value_or("").substr(0, longest_credential));
    state_ = PlainState::ClientExpectWelcome;
    TARNEL_DEBUG("Client sending HELLO").with("mechanism", name());
    return token;
  }
  if (state_ == PlainState::ServerSendWelcome) {
    wire::put_field<std::uint8_t>(token, "WELCOME");
    state_ = PlainState::Ready;
    TARNEL_DEBUG("Server sending WELCOME").with("mechanism", name());
    return token;
  }
  return std::nullopt;
}

Result<TokenAction> PlainMechanism::process_token(std::string_view token) {
  if (token.empty()) {
    return refuse("Received empty security token", ZmqError::SecurityError, "Empty token");
  }
  // Takes the command name off the front, so that token holds just the command's body afterwards.
  const auto command = wire::take_field<std::uint8_t>(token);
  if (!command) {
    return refuse("Invalid command frame received", ZmqError::SecurityError,
                  "Malformed command frame");
  }
  return is_server_ ? process_as_server(utf8_lossy(*command), token)
                    : process_as_client(utf8_lossy(*command), token);
}

Result<TokenAction> PlainMechanism::process_as_server(const std::string& command,
                                                      std::string_view data) {
  // Lets a single HELLO through: a second one finds the state already moved on and ends the
  // handshake in Error.
  if (state_ != PlainState::ServerExpectHello) {
    return refuse(fmt::format("Unexpected command received by server in state {}: {}",
                              name_of(state_), command),
                  ZmqError::SecurityError, "Unexpected command in server state");
  }
  if (command != "HELLO") {
    return refuse("Expected HELLO, got " + command, ZmqError::SecurityError, "Unexpected command");
  }
  TARNEL_DEBUG("Server received HELLO").with("mechanism", name());
  return verify_hello(data);
}

Result<TokenAction> PlainMechanism::verify_hello(std::string_view data) {
  const auto offered = parse_hello(data);
  if (!offered) {
    // The parser only reports the failure; recording it here moves the state to Error as well.
    set_error(fmt::format("Failed to parse HELLO: {}", offered.error()));
    return fail(offered.error());
  }
  // The bitwise or evaluates both comparisons. A logical one would skip the password after a wrong
  // user name and let the timing show which of the two was wrong.
  if ((difference(offered->username, expected_username_) |
       difference(offered->password, expected_password_)) != 0) {
    constexpr std::string_view reason = "Invalid username or password";
    TARNEL_WARN("PLAIN Server: Authentication failed. {}", reason);
    // The same text covers either mismatch, so it does not say which credential failed.
    return refuse(reason, ZmqError::AuthenticationFailure, reason);
  }
  // Copies the views into strings of its own, as the token may be gone later. From here on
  // peer_identity() reports the verified user name.
  username_ = offered->username;
  password_ = offered->password;
  TARNEL_DEBUG("PLAIN Server: Credentials verified. Accepting connection.");
  state_ = PlainState::ServerSendWelcome;
  return TokenAction::ProduceAndSend;
}

Result<TokenAction> PlainMechanism::process_as_client(const std::string& command,
                                                      std::string_view data) {
  if (state_ != PlainState::ClientExpectWelcome) {
    return refuse(fmt::format("Unexpected command received by client in state {}: {}",
                              name_of(state_), command),
                  ZmqError::SecurityError, "Unexpected command in client state");
  }
  if (command == "ERROR") {
    // Skips the length byte before the reason. An empty body has none, and substr(1) on it would
    // throw.
    const std::string reason = utf8_lossy(data.substr(data.empty() ? 0 : 1));
    return refuse("Received ERROR from server: " + reason, ZmqError::AuthenticationFailure, reason);
  }
  if (command != "WELCOME") {
    return refuse("Expected WELCOME or ERROR, got " + command, ZmqError::SecurityError,
                  "Unexpected command from server");
  }
  TARNEL_DEBUG("Client received WELCOME").with("mechanism", name());
  state_ = PlainState::Ready;
  // The client has nothing more to send; the caller learns from status() that the handshake is
  // over.
  return TokenAction::Proceed;
}

void PlainMechanism::set_error(std::string_view reason) {
  TARNEL_ERROR("Handshake error").with("mechanism", name()).with("reason", reason);
  error_reason_ = reason;
  // Final for the handshake: no method leaves this state, produce_token() yields nothing more and
  // any further token is refused.
  state_ = PlainState::Error;
}

// The reason goes to the log and error_reason(), the text into the returned error, so the two may
// differ in detail.
std::unexpected<ZmqError> PlainMechanism::refuse(std::string_view reason, ZmqError::Code code,
                                                 std::string_view text) {
  set_error(reason);
  return fail(code, text);
}

Result<SecuredChannel> PlainMechanism::into_framer() {
  if (!is_complete()) return fail(ZmqError::InvalidState, "PLAIN handshake not complete.");
  // PLAIN only authenticates, so the base class's clear-text framer serves, along with the
  // identity from peer_identity().
  return Mechanism::into_framer();
}

}  // namespace tarnel
