#include "socket/pattern_socket.hpp"

#include "log/log.hpp"

namespace tarnel {
namespace {

/// Posts a `Request` made of `fields` and a reply channel, and awaits the core's answer.
template <class Request, class T = void, class... Fields>
Task<Result<T>> ask_core(const SocketCore& core, Fields... fields) {
  auto [reply_tx, reply_rx] = async::oneshot<Result<T>>();
  Command command = Request{std::move(fields)..., std::move(reply_tx)};
  const bool posted = co_await core.command_sender.send(std::move(command));
  if (!posted) co_return fail(ZmqError::Internal, "Mailbox send error");
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return fail(ZmqError::Internal, "Reply channel error");
  co_return std::move(*reply);
}

}  // namespace

Task<Result<>> PatternSocket::bind(std::string endpoint) {
  return ask_core<UserBind>(*core_, std::move(endpoint));
}

Task<Result<>> PatternSocket::connect(std::string endpoint) {
  return ask_core<UserConnect>(*core_, std::move(endpoint));
}

Task<Result<>> PatternSocket::disconnect(std::string endpoint) {
  return ask_core<UserDisconnect>(*core_, std::move(endpoint));
}

Task<Result<>> PatternSocket::unbind(std::string endpoint) {
  return ask_core<UserUnbind>(*core_, std::move(endpoint));
}

Task<Result<>> PatternSocket::set_option(std::int32_t option, std::string value) {
  return ask_core<UserSetOpt>(*core_, option, std::move(value));
}

Task<Result<std::string>> PatternSocket::get_option(std::int32_t option) {
  return ask_core<UserGetOpt, std::string>(*core_, option);
}

Task<Result<>> PatternSocket::close() { return ask_core<UserClose>(*core_); }

Task<Result<>> PatternSocket::set_pattern_option(std::int32_t option, std::string /*value*/) {
  co_return fail(ZmqError::UnsupportedOption, option);
}

Task<Result<std::string>> PatternSocket::get_pattern_option(std::int32_t option) {
  co_return fail(ZmqError::UnsupportedOption, option);
}

Task<Result<bool>> PatternSocket::process_command(Command /*command*/) { co_return false; }

PeerRef PatternSocket::remember_peer(PipeId pipe_read_id) {
  PeerRef peer = core_->peer_of(pipe_read_id);
  if (peer) attached_pipe_uris_.write()->insert_or_assign(pipe_read_id, peer);
  return peer;
}

PeerRef PatternSocket::forget_peer(PipeId pipe_read_id) {
  const auto node = attached_pipe_uris_.write()->extract(pipe_read_id);
  return node.empty() ? nullptr : node.mapped();
}

PeerRef PatternSocket::find_peer(PipeId pipe_read_id) const {
  const auto peers = attached_pipe_uris_.read();
  const auto found = peers->find(pipe_read_id);
  return found == peers->end() ? nullptr : found->second;
}

std::vector<PeerRef> PatternSocket::attached_peers() const {
  const auto peers = attached_pipe_uris_.read();
  std::vector<PeerRef> list;
  list.reserve(peers->size());
  for (const auto& [pipe_read_id, peer] : *peers) list.push_back(peer);
  return list;
}

Task<> PatternSocket::ignore_identity(std::string_view log_target, std::string_view message,
                                      PipeId pipe_read_id, std::optional<Blob> identity) const {
  TARNEL_TRACE("{}", message)
      .with("handle", handle_, "socket_type", core_->option(&SocketOptions::socket_type_name))
      .with("pipe_read_id", pipe_read_id, "identity", debug(identity));
  co_return;
}

}  // namespace tarnel
