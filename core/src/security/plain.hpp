#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "security/mechanism.hpp"

namespace tarnel {

enum class PlainState : std::uint8_t {
  Initializing,
  ClientSendHello,
  ClientExpectWelcome,
  ServerExpectHello,
  ServerSendWelcome,
  Ready,
  Error,
};

/// A user name and password in clear text: HELLO from the client, WELCOME from the server. A
/// server that lacks either credential accepts nobody.
class PlainMechanism final : public Mechanism {
 public:
  /// The credentials to send as a client, or to expect as a server.
  PlainMechanism(bool is_server, std::optional<std::string> username,
                 std::optional<std::string> password);

  std::string fmt() const override;
  std::string_view name() const override { return "PLAIN"; }
  Result<TokenAction> process_token(std::string_view token) override;
  Result<std::optional<std::string>> produce_token() override;
  MechanismStatus status() const override;
  std::optional<std::string> peer_identity() const override { return username_; }
  void set_error(std::string_view reason) override;
  std::optional<std::string> error_reason() const override { return error_reason_; }
  Result<SecuredChannel> into_framer() override;

 private:
  Result<TokenAction> process_as_server(const std::string& command, std::string_view data);
  Result<TokenAction> process_as_client(const std::string& command, std::string_view data);
  Result<TokenAction> verify_hello(std::string_view data);

  /// Records `reason` and fails with the error that the other arguments make.
  std::unexpected<ZmqError> refuse(std::string_view reason, ZmqError::Code code,
                                   std::string_view text);

  bool is_server_;
  PlainState state_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::optional<std::string> expected_username_;
  std::optional<std::string> expected_password_;
  std::optional<std::string> error_reason_;
};

}  // namespace tarnel
