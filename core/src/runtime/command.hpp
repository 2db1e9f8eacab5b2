#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/latch.hpp"
#include "async/oneshot.hpp"
#include "async/spawn.hpp"
#include "error.hpp"
#include "message.hpp"
#include "message_batch.hpp"
#include "socket/events.hpp"

namespace tarnel {

/// Names a socket or an actor. Handles and pipe ids come from one counter and are never reused.
using Handle = std::size_t;
using PipeId = std::size_t;

/// The ends of a data pipe, which carries whole messages.
using PipeSender = async::Sender<Frames>;
using PipeReceiver = async::Receiver<Frames>;
/// An in-process pipe, whose reader on another thread takes many messages at once.
using InprocPipeSender = async::Sender<Frames, FrameBatch>;
using InprocPipeReceiver = async::Receiver<Frames, FrameBatch>;

template <class T = void>
using ReplySender = async::OneshotSender<Result<T>>;

struct UserBind {
  std::string endpoint;
  ReplySender<> reply_tx;
};

struct UserConnect {
  std::string endpoint;
  ReplySender<> reply_tx;
};

struct UserDisconnect {
  std::string endpoint;
  ReplySender<> reply_tx;
};

struct UserUnbind {
  std::string endpoint;
  ReplySender<> reply_tx;
};

/// Sends on a task of the socket's own, after the sends and receives posted before it. The core
/// goes on with its other work meanwhile, and the socket's close ends a send that waits.
struct UserSend {
  Msg msg;
};

/// Receives the way `UserSend` sends: in turn, on a task of its own, until the socket closes.
struct UserRecv {
  ReplySender<Msg> reply_tx;
};

struct UserSetOpt {
  std::int32_t option;
  std::string value;
  ReplySender<> reply_tx;
};

struct UserGetOpt {
  std::int32_t option;
  ReplySender<std::string> reply_tx;
};

/// Replaces the socket's monitor. Listeners and connections keep the one they started with.
struct UserMonitor {
  async::Sender<SocketEvent> monitor_tx;
  ReplySender<> reply_tx;
};

struct UserClose {
  ReplySender<> reply_tx;
};

struct Stop {};

/// Learns, as they go, how many of the messages of one delivery have left the deliverer's hand:
/// queued for the application, or dropped.
class HandOff {
 public:
  virtual void handed_on(std::size_t count) = 0;

 protected:
  ~HandOff() = default;
};

/// Whole inbound messages of one connection, in the order in which they arrived: as many as came
/// together. Like `PipeClosedByPeer`, it is handed to the pattern object, never mailed.
struct PipeMessageReceived {
  PipeId pipe_id;
  std::vector<Frames> messages;
  /// The first frames of the message after these have arrived as well. Said once for a message,
  /// for a pattern that judges a message by when it began.
  bool next_has_begun = false;
  /// Once cancelled, a message that finds no room is dropped at once, as after its second.
  std::optional<async::CancellationToken> give_up{};
  /// Told of the messages as they leave, if present.
  HandOff* hand_off = nullptr;
};

struct PipeClosedByPeer {
  PipeId pipe_id;
};

/// No actor acts on this one.
struct AttachPipe {
  PipeReceiver rx_from_core;
  PipeSender tx_to_core;
  PipeId pipe_read_id;
  PipeId pipe_write_id;
};

/// Gives a session the pipe that carries its outgoing messages.
struct ScaInitializePipes {
  Handle sca_handle_id;
  PipeReceiver rx_from_core;
  PipeId core_pipe_read_id_for_incoming_routing;
  /// Set once the pattern object knows the peer. Until then the session delivers nothing.
  std::shared_ptr<async::Latch> admitted;
  /// The socket's worker, which a session on another one hands its messages across to.
  async::Executor socket_home;
};

/// What an actor's mailbox carries.
using Command = std::variant<UserBind, UserConnect, UserDisconnect, UserUnbind, UserSend, UserRecv,
                             UserSetOpt, UserGetOpt, UserMonitor, UserClose, Stop,
                             PipeMessageReceived, PipeClosedByPeer, AttachPipe, ScaInitializePipes>;

using MailboxSender = async::Sender<Command>;
using MailboxReceiver = async::Receiver<Command>;

std::string_view variant_name(const Command& command);

/// Never shows a password.
std::string debug(const Command& command);

}  // namespace tarnel
