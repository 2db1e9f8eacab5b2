#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "async/notify.hpp"
#include "socket/pattern_socket.hpp"
#include "socket/patterns/load_balancer.hpp"
#include "socket/patterns/message_assembly.hpp"

namespace tarnel {

/// Sends a request of one frame to one peer, in round robin, and receives that peer's reply,
/// strictly in turn. A send that overlaps another is refused like one that comes before the reply.
///
/// A receive that fails or takes the reply's last frame ends the request. One that is cancelled
/// does not. Nothing on the wire names a request, so a reply that begins only after the next
/// request to the same peer is taken for that one's.
class ReqSocket final : public PatternSocket {
 public:
  using PatternSocket::PatternSocket;

  Task<Result<>> send(Msg msg) override;
  Task<Result<Msg>> recv() override;
  Task<Result<>> send_multipart(Frames frames) override;
  Task<Result<Frames>> recv_multipart() override;

  Task<Result<bool>> process_command(Command command) override;
  Task<Result<>> handle_pipe_event(PipeId pipe_read_id, Command event) override;
  Task<> pipe_attached(PipeId pipe_read_id, PipeId pipe_write_id,
                       std::optional<Blob> peer_identity) override;
  Task<> update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) override;
  Task<> pipe_detached(PipeId pipe_read_id) override;

 private:
  enum class ReqState : std::uint8_t {
    ReadyToSend,
    /// Ready to send, but the last request's peer went without a reply and no receive has said so.
    PeerLost,
    /// The request is on its way into the target's pipe; its reply is already accepted.
    Sending,
    ExpectingReply,
  };

  enum class Progress : std::uint8_t { NotBegun, Arriving, Complete };

  /// Everything about one request. It goes as a whole when the request ends.
  struct Request {
    PeerRef target{};
    Progress progress = Progress::NotBegun;
    Frames reply{};
    bool is_handed_out = false;  ///< `reply` has moved to `unread_frames_`.
  };

  struct PipeState {
    bool is_mid_message = false;
    /// The serial of the request that the unfinished message began in time for, if any.
    std::optional<std::uint64_t> accepted_for;
    bool is_closed = false;
  };

  struct State {
    ReqState phase = ReqState::ReadyToSend;
    std::uint64_t serial = 0;  ///< Changes whenever a request ends.
    Request request{};
    std::unordered_map<PipeId, PipeState> pipes{};

    bool is_open(const Peer& peer) const;
    bool is_target(PipeId pipe_read_id) const;
    /// Whether a message of this pipe that begins now can be the reply.
    bool accepts_start(PipeId pipe_read_id) const;
  };

  class SendTurn;

  template <class T>
  using Take = std::optional<T> (ReqSocket::*)(State&);

  template <class T>
  Task<Result<T>> receive(std::string_view refusal, Take<T> take);
  template <class T>
  Task<Result<T>> await_reply(std::uint64_t serial, Take<T> take);
  Result<std::uint64_t> outstanding_request(std::string_view refusal);
  std::optional<Msg> take_frame(State& state);
  std::optional<Frames> take_message(State& state);

  void note_message_begun(const Peer& source);
  void accept_message(const Peer& source, Frames message);
  void end_if_unanswerable(State& state);
  void end_request(State& state, ReqState next = ReqState::ReadyToSend);

  LoadBalancer load_balancer_;
  Guarded<State> request_state_;
  RecvFramesBuffer unread_frames_{handle_};  // Used only with `request_state_` locked.
  async::Notify reply_notifier_;
};

}  // namespace tarnel
