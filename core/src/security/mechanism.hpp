#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "security/framer.hpp"

namespace tarnel {

enum class MechanismStatus : std::uint8_t { Handshaking, Ready, Error };

enum class TokenAction : std::uint8_t {
  ProduceAndSend,  ///< Produce a reply and send it at once.
  Proceed,         ///< Nothing to send; look at the status again.
};

/// What a completed mechanism leaves behind.
struct SecuredChannel {
  std::unique_ptr<ISecureFramer> framer;
  std::optional<std::string> identity;
};

/// One side of a security exchange. It does no I/O: the caller moves its tokens, each the body of
/// one command frame. The defaults are those of a mechanism with nothing to exchange.
class Mechanism {
 public:
  virtual ~Mechanism() = default;

  /// The debug form. It never shows a password.
  virtual std::string fmt() const = 0;
  virtual std::string_view name() const = 0;

  virtual Result<TokenAction> process_token(std::string_view /*token*/) {
    return TokenAction::Proceed;
  }
  virtual Result<std::optional<std::string>> produce_token() { return std::nullopt; }

  virtual MechanismStatus status() const { return MechanismStatus::Ready; }
  bool is_complete() const { return status() == MechanismStatus::Ready; }
  bool is_error() const { return status() == MechanismStatus::Error; }

  virtual std::optional<std::string> peer_identity() const { return std::nullopt; }
  virtual std::optional<Metadata> metadata() const { return std::nullopt; }

  /// The object, for `dynamic_cast`.
  const Mechanism& as_any() const { return *this; }

  virtual void set_error(std::string_view /*reason*/) {}
  virtual std::optional<std::string> error_reason() const { return std::nullopt; }

  // There is no ZAP handler, so no mechanism asks for one.
  virtual std::optional<Frames> zap_request_needed() const { return std::nullopt; }
  virtual Result<> process_zap_reply(const Frames& /*reply*/) { return {}; }

  /// The last call made on a mechanism.
  virtual Result<SecuredChannel> into_framer() {
    return SecuredChannel{std::make_unique<NullFramer>(), peer_identity()};
  }
};

class NullMechanism final : public Mechanism {
 public:
  std::string fmt() const override { return "NullMechanism"; }
  std::string_view name() const override { return "NULL"; }
};

}  // namespace tarnel
