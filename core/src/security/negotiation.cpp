/*
 * Chooses the security mechanism for a connection by comparing the one in the peer's greeting with
 * the one the local configuration announces. There is no fallback: a mismatch ends in
 * SecurityError, and a match yields a new mechanism object ready for its handshake.
 */
#include "security/negotiation.hpp"

#include "log/log.hpp"
#include "security/plain.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::security";

}  // namespace

std::unique_ptr<Mechanism> initialize_null() { return std::make_unique<NullMechanism>(); }

// The same two configured credentials serve both roles; is_server decides whether the mechanism
// sends them or expects them.
std::unique_ptr<Mechanism> initialize_plain(bool is_server, const ZmtpEngineConfig& config) {
  return std::make_unique<PlainMechanism>(is_server, config.plain_username, config.plain_password);
}

const MechanismField& local_mechanism_field(const ZmtpEngineConfig& config) {
  return config.use_plain ? plain_mechanism_field : null_mechanism_field;
}

Result<std::unique_ptr<Mechanism>> negotiate_security_mechanism(bool is_server,
                                                                const ZmtpEngineConfig& config,
                                                                const ZmtpGreeting& peer_greeting,
                                                                std::size_t engine_handle) {
  const MechanismField& proposal = peer_greeting.mechanism;
  // Has no value if the proposal is not valid UTF-8, hence the fallbacks until the proposal is
  // known to be one of the two supported ones.
  const auto name = mechanism_name(proposal);
  TARNEL_INFO("Negotiating security mechanism.")
      .with("engine_handle", engine_handle)
      .with("peer_mechanism_proposal_bytes", name.value_or(""))
      .with("config_use_plain", config.use_plain)
      .with("config_use_noise", "N/A (feature disabled)");

  // Separates a mechanism unknown here from one that is merely not enabled, so the log tells which
  // it was. Past this check the name can be dereferenced.
  if (proposal != null_mechanism_field && proposal != plain_mechanism_field) {
    const auto text =
        fmt::format("Unsupported or unknown security mechanism '{}' proposed by peer.",
                    name.value_or("<invalid_utf8>"));
    TARNEL_ERROR("{}", text).with("engine_handle", engine_handle).with("error", text);
    return fail(ZmqError::SecurityError, text);
  }
  // With use_plain set, a peer that proposes NULL is refused here, as is a PLAIN peer when it is
  // not set.
  if (proposal != local_mechanism_field(config)) {
    const auto text = fmt::format(
        "Peer proposed mechanism '{}', but it is not enabled in the local configuration.", *name);
    TARNEL_ERROR("{}", text).with("engine_handle", engine_handle);
    return fail(ZmqError::SecurityError, text);
  }
  TARNEL_INFO("Peer proposed '{}', which is locally enabled. Attempting initialization.", *name)
      .with("engine_handle", engine_handle)
      .with("mechanism_name", *name);
  // The proposal equals the local mechanism by now, so the configuration alone settles which to
  // build.
  return config.use_plain ? initialize_plain(is_server, config) : initialize_null();
}

}  // namespace tarnel
