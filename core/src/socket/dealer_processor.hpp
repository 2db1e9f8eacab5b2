#pragma once

#include <memory>

#include "socket/dealer_outbound.hpp"

namespace tarnel {

/// The task that sends a DEALER's queued messages, in order, as soon as a peer takes them.
class DealerSocketOutgoingProcessor {
 public:
  /// Runs until the stop signal. Once the socket is closing it sends nothing more.
  static Task<> run(std::shared_ptr<DealerOutbound> outbound);

 private:
  explicit DealerSocketOutgoingProcessor(DealerOutbound& outbound)
      : outbound_(outbound), handle_(outbound.core->handle) {}

  Task<> drain_queue();
  Task<bool> offer_to_peers(Frames& frames);

  DealerOutbound& outbound_;
  Handle handle_;
};

}  // namespace tarnel
