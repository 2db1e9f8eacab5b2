#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/spawn.hpp"
#include "runtime/command.hpp"

namespace tarnel {

class ISocketConnection;

enum class ActorType : std::uint8_t {
  SocketCore,
  Listener,
  AcceptLoop,
  Session,
  PipeReader,
  Connecter,
  ContextListener,
};

struct ViaSca {
  MailboxSender sca_mailbox;
  Handle sca_handle_id;
};

/// A socket core refuses this model.
struct ViaUringFd {};

/// How a socket core reaches the session behind a new connection.
using ConnectionInteractionModel = std::variant<ViaSca, ViaUringFd>;

struct ContextTerminating {};

struct SocketClosing {
  Handle socket_id;
  /// Sessions that carry data go on until they have written what their pipe holds.
  bool is_lingering = false;
};

struct ActorStarted {
  Handle handle_id;
  ActorType actor_type;
  std::optional<Handle> parent_id;
};

struct ActorStopping {
  Handle handle_id;
  ActorType actor_type;
  std::optional<Handle> parent_id;
  std::optional<std::string> endpoint_uri;
  std::optional<ZmqError> error;
};

/// Always precedes every event of the connection's session.
struct NewConnectionEstablished {
  Handle parent_core_id;
  std::string endpoint_uri;         ///< The connection's own URI.
  std::string target_endpoint_uri;  ///< What the user bound or connected.
  std::shared_ptr<ISocketConnection> connection_iface;
  ConnectionInteractionModel interaction_model;
  std::optional<async::TaskId> managing_actor_task_id;
  std::optional<Handle> connecter_id;  ///< Absent if a listener accepted the connection.
};

struct PeerIdentityEstablished {
  Handle parent_core_id;
  PipeId connection_identifier;
  std::optional<Blob> peer_identity;
  std::optional<std::string> peer_socket_type;
  /// The identity is a PLAIN user name, which many peers may share, not one the peer announced.
  bool identity_is_user_name = false;
};

struct ConnectionAttemptFailed {
  Handle parent_core_id;
  std::string target_endpoint_uri;
  ZmqError error;
};

struct InprocBindingRequest {
  std::string target_inproc_name;
  std::string connector_uri;
  InprocPipeSender tx_to_connector;
  InprocPipeReceiver rx_from_connector;
  PipeId binder_write_pipe_id;
  PipeId binder_read_pipe_id;
  ReplySender<> reply_tx;
  Handle binder_core_id;  ///< The socket that held the name when the connect began.
};

struct InprocPipePeerClosed {
  std::string target_inproc_name;
  PipeId closed_pipe_id;
  Handle binder_core_id;  ///< The name may have been unbound, or bound by another socket, since.
};

/// What the context's event bus carries.
using SystemEvent =
    std::variant<ContextTerminating, SocketClosing, ActorStarted, ActorStopping,
                 NewConnectionEstablished, PeerIdentityEstablished, ConnectionAttemptFailed,
                 InprocBindingRequest, InprocPipePeerClosed>;

std::string debug(ActorType type);
std::string debug(async::TaskId id);
std::string debug(const async::JoinError& error);
std::string debug(const ConnectionInteractionModel& model);
std::string debug(const SystemEvent& event);

}  // namespace tarnel

TARNEL_FORMAT_AS_DEBUG(tarnel::ActorType);
