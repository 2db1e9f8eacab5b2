#pragma once

#include <cstddef>
#include <memory>

#include "protocol/zmtp/greeting.hpp"
#include "security/mechanism.hpp"
#include "socket/options.hpp"

namespace tarnel {

std::unique_ptr<Mechanism> initialize_null();
std::unique_ptr<Mechanism> initialize_plain(bool is_server, const ZmtpEngineConfig& config);

/// The mechanism that this side announces, which is also the only one it accepts.
const MechanismField& local_mechanism_field(const ZmtpEngineConfig& config);

/// Fails with `SecurityError` unless the peer announced the local mechanism. The accepting side is
/// the server, whatever the peer's greeting claims.
Result<std::unique_ptr<Mechanism>> negotiate_security_mechanism(bool is_server,
                                                                const ZmtpEngineConfig& config,
                                                                const ZmtpGreeting& peer_greeting,
                                                                std::size_t engine_handle);

}  // namespace tarnel
