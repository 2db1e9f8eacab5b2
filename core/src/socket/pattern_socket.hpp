#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "socket/core/socket_core.hpp"
#include "socket/isocket.hpp"

namespace tarnel {

/// What the eight patterns share: the operations that the core carries out, and the list of
/// attached peers. By default a pattern has no options of its own and ignores commands.
class PatternSocket : public ISocket {
 public:
  explicit PatternSocket(std::shared_ptr<SocketCore> core)
      : core_(std::move(core)), handle_(core_->handle) {}

  const std::shared_ptr<SocketCore>& core() const override { return core_; }
  MailboxSender mailbox() const override { return core_->command_sender; }

  Task<Result<>> bind(std::string endpoint) override;
  Task<Result<>> connect(std::string endpoint) override;
  Task<Result<>> disconnect(std::string endpoint) override;
  Task<Result<>> unbind(std::string endpoint) override;
  Task<Result<>> set_option(std::int32_t option, std::string value) override;
  Task<Result<std::string>> get_option(std::int32_t option) override;
  Task<Result<>> close() override;

  Task<Result<>> set_pattern_option(std::int32_t option, std::string value) override;
  Task<Result<std::string>> get_pattern_option(std::int32_t option) override;
  Task<Result<bool>> process_command(Command command) override;

 protected:
  Result<> check_running() const {
    if (core_->is_running()) return {};
    return fail(ZmqError::InvalidState, "Socket is closing");
  }

  /// Null if the core has no record of the pipe.
  PeerRef remember_peer(PipeId pipe_read_id);

  // Each is null if the pipe is not attached.
  PeerRef forget_peer(PipeId pipe_read_id);
  PeerRef find_peer(PipeId pipe_read_id) const;

  std::vector<PeerRef> attached_peers() const;

  /// The whole of `update_peer_identity` for a pattern that has no use for identities.
  Task<> ignore_identity(std::string_view log_target, std::string_view message, PipeId pipe_read_id,
                         std::optional<Blob> identity) const;

  const std::shared_ptr<SocketCore> core_;
  const Handle handle_;

 private:
  RwGuarded<std::unordered_map<PipeId, PeerRef>> attached_pipe_uris_;
};

}  // namespace tarnel
