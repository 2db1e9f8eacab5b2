#include "transport/ipc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::transport::ipc";

constexpr Duration default_connect_timeout = 5s;

using FileStatus = struct stat;

/// Does not follow a symbolic link.
std::optional<FileStatus> status_of(const std::string& path) {
  FileStatus status{};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

/// Inode numbers come back, so the time of creation is compared too.
bool is_same_file(const std::optional<FileStatus>& a, const std::optional<FileStatus>& b) {
  return a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino &&
         a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

void remove_stale_file(Handle handle, const std::string& path) {
  const auto status = status_of(path);
  if (!status) return;
  const bool holds_no_data =
      S_ISSOCK(status->st_mode) || (S_ISREG(status->st_mode) && status->st_size == 0);
  if (!holds_no_data) return;
  if (::unlink(path.c_str()) == 0) {
    TARNEL_DEBUG("Removed existing IPC socket file.").with("listener_handle", handle, "path", path);
  } else if (const IoError error = IoError::from_errno(); error.kind != IoErrorKind::NotFound) {
    TARNEL_WARN("Failed to remove existing IPC socket file.")
        .with("listener_handle", handle, "path", path, "error", error.message);
  }
}

IoResult<async::StreamListener> listen_at(Handle handle, const std::string& path) {
  const auto address = async::SocketAddress::of_path(path);
  TARNEL_TRY(address);
  auto socket = async::StreamListener::open(*address);
  TARNEL_TRY(socket);
  remove_stale_file(handle, path);
  TARNEL_TRY(socket->bind(*address));
  TARNEL_TRY(socket->listen(SOMAXCONN));
  return socket;
}

class IpcListening final : public ListenerTransport {
 public:
  IpcListening(Handle handle, std::string path)
      : handle_(handle), path_(std::move(path)), created_file_(status_of(path_)) {}

  const Wording& wording() const override {
    static constexpr Wording words{.log_target = log_target,
                                   .name = "IPC",
                                   .scheme = ipc_prefix,
                                   .error_suffix = " (IPC)",
                                   .bus_suffix = " for IPC Listener command loop",
                                   .limiter_error = "IPC Connection limiter closed"};
    return words;
  }

  std::string note_accepted(const async::StreamListener::Accepted& accepted,
                            std::string_view listener_uri) const override {
    std::string label = fmt::format("ipc-peer-fd-{}", accepted.stream.fd().get());
    TARNEL_INFO("Accepted new IPC connection (peer: {}) for listener {}", label, listener_uri);
    return label;
  }

  void note_unannounced(std::string_view connection_uri, async::TaskId session) const override {
    TARNEL_ERROR("Failed to publish NewConnection(SCA/IPC) for {}", connection_uri);
    TARNEL_WARN("Pub NewConn failed for IPC. SCA task {} might self-terminate.", debug(session));
  }

  void clean_up(bool aborted_accept_loop) const override {
    TARNEL_DEBUG("Dropping IpcListener, cleaning up IPC socket file")
        .with("listener_handle", handle_, "path", path_);
    if (aborted_accept_loop) TARNEL_DEBUG("Aborted accept loop task in IpcListener Drop.");
    if (!is_same_file(status_of(path_), created_file_)) {
      TARNEL_TRACE("IPC socket file not found during drop.")
          .with("listener_handle", handle_, "path", path_);
    } else if (::unlink(path_.c_str()) == 0) {
      TARNEL_DEBUG("Removed IPC socket file.").with("listener_handle", handle_, "path", path_);
    } else {
      const IoError error = IoError::from_errno();
      TARNEL_WARN("Failed to remove IPC socket file during drop.")
          .with("listener_handle", handle_, "path", path_, "error", error.message);
    }
  }

 private:
  Handle handle_;
  std::string path_;
  std::optional<FileStatus> created_file_;
};

class IpcConnecting final : public ConnecterTransport {
 public:
  const Wording& wording() const override {
    static constexpr Wording words{.log_target = log_target,
                                   .prefix = "IPC ",
                                   .attempt = "IPC",
                                   .stopped = "IPC Connecter actor fully stopped."};
    return words;
  }

  Task<Result<Connected>> try_connect_once(const ConnectRequest& request) const override {
    const std::string& endpoint = request.endpoint.uri;
    const auto address = async::SocketAddress::of_path(request.endpoint.address);
    if (!address) co_return fail(ZmqError::from(address.error()));
    const Duration limit = request.parent.options->handshake_ivl.value_or(default_connect_timeout);
    auto in_time = co_await async::timeout(limit, async::Stream::connect(*address));
    if (!in_time) co_return fail(ZmqError::Timeout);
    auto& stream = *in_time;
    if (!stream) co_return fail(ZmqError::from_io_endpoint(stream.error(), endpoint));

    const std::string uri = fmt::format("{}ipc-fd-{}", ipc_prefix, stream->fd().get());
    TARNEL_INFO("IPC Connect successful")
        .with("handle", request.handle, "uri", endpoint, "actual", uri);
    offer(request.parent.monitor_tx,
          {.kind = SocketEvent::Connected, .endpoint = endpoint, .peer_addr = uri});
    co_return Connected{std::move(*stream), uri};
  }

  ZmqError unannounced(const ConnectRequest& /*request*/) const override {
    return {ZmqError::Internal, "IPC Failed to publish NewConnection"};
  }
};

}  // namespace

Result<ListenerHandle> IpcListener::create_and_spawn(Handle handle, const Endpoint& endpoint,
                                                     const ParentSocket& parent) {
  const std::string& path = endpoint.address;
  auto socket = listen_at(handle, path);
  if (!socket) return fail(ZmqError::from_io_endpoint(socket.error(), endpoint.uri));
  TARNEL_INFO("IPC Listener bound successfully")
      .with("listener_handle", handle, "path", path, "uri", endpoint.uri);
  return spawn_listener(handle, endpoint.uri, std::move(*socket),
                        std::make_shared<IpcListening>(handle, path), parent);
}

async::JoinHandle IpcConnecter::create_and_spawn(ConnectRequest request) {
  TARNEL_INFO("IPC Connecter actor started.")
      .with("handle", request.handle, "uri", request.endpoint.uri)
      .with("path", request.endpoint.address);
  return spawn_connecter(std::move(request), std::make_unique<IpcConnecting>(), 0);
}

}  // namespace tarnel
