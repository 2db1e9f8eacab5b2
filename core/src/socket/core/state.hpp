#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "async/spawn.hpp"
#include "socket/connection_iface.hpp"
#include "socket/options.hpp"

namespace tarnel {

/// What a record stands for. It is set where the record is made.
enum class EndpointType : std::uint8_t {
  Listener,  ///< A TCP or IPC listener.
  Session,   ///< A TCP or IPC connection, served by a session actor.
  Inproc,    ///< An in-process connection: two pipes and no actor.
};

struct PipeIds {
  PipeId write;
  PipeId read;
};

/// A socket's record of one listener or one connection.
///
/// Its key among `CoreState::endpoints` has one of three forms:
/// - its `endpoint_uri`, as a rule;
/// - its `spare_key()`, for a TCP or IPC connection while another record holds its URI: a listener
///   of the socket, or a connection in the other direction;
/// - its `accepted_inproc_key()`, for every in-process connection that the socket accepted.
struct EndpointInfo {
  /// The listener's or the session's; the core's own for an in-process connection.
  MailboxSender mailbox;
  std::optional<async::JoinHandle> task_handle{};  ///< Listeners only.
  EndpointType endpoint_type;
  std::string endpoint_uri;
  std::optional<PipeIds> pipe_ids{};  ///< Connections only.
  bool is_outbound_connection = false;
  Handle handle_id;
  std::optional<std::string> target_endpoint_uri{};  ///< What the user connected or bound.
  std::optional<std::string> peer_socket_type{};
  bool identity_is_user_name = false;
  std::shared_ptr<ISocketConnection> connection_iface;

  /// A session's leave to deliver frames, set once the pattern object knows the peer.
  std::shared_ptr<async::Latch> admitted{};
  /// The user has disconnected it, so it is not reconnected however it ends.
  bool is_disconnected = false;

  bool is_listener() const { return endpoint_type == EndpointType::Listener; }
  bool is_inproc() const { return endpoint_type == EndpointType::Inproc; }

  /// Whether the pattern object has been told of this connection.
  bool is_attached() const { return is_inproc() || (admitted && admitted->is_set()); }

  /// "{uri}#{handle}", distinct among the connections that share the URI.
  std::string spare_key() const { return fmt::format("{}#{}", endpoint_uri, handle_id); }

  /// Its URI and a NUL. A binder accepts any number of connections through one name, so their URIs
  /// are "inproc://{name}#{read pipe id}" (`accepted_inproc_uri`), and a name may hold "#". No name
  /// holds a NUL, so the key never meets a URI that the socket binds or connects to.
  std::string accepted_inproc_key() const { return endpoint_uri + '\0'; }

  static std::string accepted_inproc_uri(const std::string& connector_uri, PipeId read_id) {
    return fmt::format("{}#{}", connector_uri, read_id);
  }
};

/// The backoff of one address that is to be dialled again.
struct ReconnectState {
  std::optional<Instant> next_attempt_time;
  std::uint32_t attempt_count = 0;
  /// One for each failure since the last were started. Each stands for a connection to an IPC
  /// path; a TCP address has one connection however many it counts.
  std::size_t owed_attempts = 0;
  /// What the user gave to `connect`, by which `disconnect` finds it.
  std::string target_endpoint_uri;

  /// Counts a failure and schedules the next attempt. The delay, which it returns, doubles from
  /// `base` with each failure up to `max`; a `max` of zero is no cap.
  Duration on_connection_failure(Duration base, Duration max);

  /// Leaves nothing scheduled.
  std::size_t take_owed_attempts() {
    next_attempt_time.reset();
    return std::exchange(owed_attempts, 0);
  }
};

/// One connection as a pattern object knows it. URIs come back and pipe ids do not, so a peer never
/// stands for a later connection under the same URI.
struct Peer {
  PipeId pipe_read_id;
  std::string uri;
};

using PeerRef = std::shared_ptr<const Peer>;

/// What a socket's core shares with its pattern object and its tasks.
struct CoreState {
  Handle handle;
  SocketType socket_type;
  std::shared_ptr<const SocketOptions> options;
  std::unordered_map<PipeId, async::SendingEnd> pipes_tx{};                 ///< By write id.
  std::unordered_map<PipeId, PipeReaderHandle> pipe_reader_task_handles{};  ///< By read id.
  std::unordered_map<std::string, EndpointInfo> endpoints{};  ///< Keyed as `EndpointInfo` says.
  std::unordered_map<std::string, ReconnectState> reconnect_states{};  ///< By the URI to dial.
  /// By read id, the key of the connection's record.
  std::unordered_map<PipeId, std::string> pipe_read_id_to_endpoint_uri{};
  std::set<std::string> bound_inproc_names{};
  /// The in-process connects that have yet to record their connection, each under a number of its
  /// own, with the URI it connects to. A disconnect of that URI takes them out, which undoes them.
  std::map<std::uint64_t, std::string> inproc_connects{};
  std::uint64_t inproc_connects_made = 0;
  Monitor monitor_tx{};
  std::optional<std::string> last_bound_endpoint{};

  /// Never waits: an event that finds no room is dropped with a warning.
  void send_monitor_event(SocketEvent event) const;
  Monitor get_monitor_sender_clone() const { return monitor_tx; }

  /// Null if there is no such record.
  const EndpointInfo* find_endpoint(const std::string& key) const;
  const EndpointInfo* find_connection(PipeId pipe_read_id) const;
  EndpointInfo* find_connection(PipeId pipe_read_id);

  void add_connection(const std::string& key, EndpointInfo record, async::SendingEnd pipe);

  /// A connection that holds the listener's URI moves to its spare key.
  void add_listener(EndpointInfo record);

  /// Removes a record and leaves its pipe state.
  std::optional<EndpointInfo> take_endpoint(const std::string& key);

  /// Drops the pipe's sender and mapping and aborts its reader. True if there was any of them.
  bool remove_pipe_state(PipeIds pipe_ids);
};

}  // namespace tarnel
