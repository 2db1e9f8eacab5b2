#include "socket_actor.hpp"

#include "async/select.hpp"

namespace tarnel::js {
namespace {

std::unexpected<std::string> reject(std::string_view message) {
  return std::unexpected(std::string(message));
}

template <class T>
std::expected<void, std::string> described(std::string_view prefix, const Result<T>& outcome) {
  if (outcome) return {};
  return reject(fmt::format("{}{}", prefix, outcome.error()));
}

Task<std::expected<void, std::string>> describe(std::string_view prefix, Task<Result<>> operation) {
  co_return described(prefix, co_await operation);
}

}  // namespace

SocketActor::SocketActor(std::shared_ptr<Environment> environment, const SocketClass& socket_class,
                         ObjectOptions options)
    : environment_(std::move(environment)), class_(socket_class), options_(std::move(options)) {}

async::Sender<Call> SocketActor::spawn(std::shared_ptr<Environment> environment,
                                       const SocketClass& socket_class, ObjectOptions options) {
  auto [sender, inbox] = unbounded_calls();
  const async::Executor home = environment->next_executor();
  home.spawn(
      run(std::make_shared<SocketActor>(std::move(environment), socket_class, std::move(options)),
          std::move(inbox)));
  return sender;
}

Task<> SocketActor::run(std::shared_ptr<SocketActor> self, async::Receiver<Call> inbox) {
  for (Lane* lane : self->lanes()) async::spawn(run_lane(self, *lane));
  while (true) {
    auto call = co_await inbox.recv();
    if (!call) break;
    co_await self->dispatch(std::move(*call));
  }
  co_await self->drain_lanes();
}

Task<> SocketActor::dispatch(Call call) {
  if (call.method == Method::Close) co_return co_await finish(call, close());

  Status status;
  if (call.method == Method::Send && call.frames.size() < class_.fewest_frames) {
    status = reject(class_.too_few_frames);
  } else if (!initialized_) {
    status = co_await catching_faults(ensure_socket());
  } else if (!socket_slot_) {
    status = reject("Socket is closed");
  }

  if (status) {
    const bool is_routed = call.method == Method::Send && class_.socket_type == SocketType::Router;
    if (is_routed) call.receiver = Blob(call.frames.front().bytes());
    lane_of(call.method).add(std::move(call));
  } else {
    call.failure = status.error();
    environment_->complete(std::move(call));
  }
}

Task<SocketActor::Status> SocketActor::ensure_socket() {
  const auto context = environment_->context();
  TARNEL_CO_TRY(described("Failed to create ZMQ context: ", context));
  const auto socket = context->socket(class_.socket_type, async::Executor::current());
  TARNEL_CO_TRY(described(fmt::format("Failed to create {} socket: ", class_.name), socket));

  Status status = co_await configure(*socket);
  if (status && !environment_->adopt(*socket)) status = reject("Socket is closed");
  if (status) {
    socket_slot_ = *socket;
    initialized_ = true;
  } else {
    std::ignore = co_await socket->close();
  }
  co_return status;
}

Task<SocketActor::Status> SocketActor::configure(const Socket& socket) const {
  TARNEL_CO_TRY(co_await describe("Failed to disable auto delimiter: ",
                                  socket.set_option(option::AUTO_DELIMITER, false)));
  if (const auto& id = options_.routing_id) {
    TARNEL_CO_TRY(co_await describe("Failed to set routing ID: ",
                                    socket.set_option_raw(option::ROUTING_ID, *id)));
  }
  if (const auto& interval = options_.heartbeat_interval) {
    TARNEL_CO_TRY(co_await describe("Failed to set heartbeat interval: ",
                                    socket.set_option(option::HEARTBEAT_IVL, *interval)));
  }
  if (const auto& timeout = options_.heartbeat_timeout) {
    TARNEL_CO_TRY(co_await describe("Failed to set heartbeat timeout: ",
                                    socket.set_option(option::HEARTBEAT_TIMEOUT, *timeout)));
  }
  co_return {};
}

Task<SocketActor::Status> SocketActor::close() {
  co_await drain_lanes();
  initialized_ = true;
  const auto socket = std::exchange(socket_slot_, std::nullopt);
  if (!socket) co_return {};
  const auto closed = co_await socket->close();
  environment_->release(*socket);
  co_return described("Close failed: ", closed);
}

/// Calls made so far are carried out if they need not wait, and rejected otherwise.
Task<> SocketActor::drain_lanes() {
  cancel_token_.cancel();
  for (Lane* lane : lanes()) lane->close();
  for (Lane* lane : lanes()) co_await lane->drained();
}

Lane& SocketActor::lane_of(Method method) {
  if (method == Method::Send) return sends_;
  return method == Method::Recv ? receives_ : endpoint_operations_;
}

Task<> SocketActor::run_lane(std::shared_ptr<SocketActor> self, Lane& lane) {
  auto running = lane.run([&self](Call& call) { return self->finish(call, self->perform(call)); });
  co_await running;
}

Task<SocketActor::Status> SocketActor::catching_faults(Task<Status> operation) {
  try {
    co_return co_await operation;
  } catch (const std::exception& fault) {
    co_return reject(fault.what());
  } catch (...) {
    co_return reject("Panic in async function");
  }
}

Task<> SocketActor::finish(Call& call, Task<Status> operation) {
  call.failure = error_of(co_await catching_faults(std::move(operation)));
  environment_->complete(std::move(call));
}

Task<SocketActor::Status> SocketActor::perform(Call& call) {
  switch (call.method) {
    case Method::Bind:
      return describe("Bind failed: ", socket_slot_->bind(call.endpoint));
    case Method::Unbind:
      return describe("Unbind failed: ", socket_slot_->unbind(call.endpoint));
    case Method::Connect:
      return describe("Connect failed: ", socket_slot_->connect(call.endpoint));
    case Method::Disconnect:
      return describe("Disconnect failed: ", socket_slot_->disconnect(call.endpoint));
    case Method::Send:
      return send(call);
    default:
      return recv(call.frames);
  }
}

Task<SocketActor::Status> SocketActor::send(Call& call) {
  // Once `close` has ended a send, a later one must not get through and leave a hole in the stream.
  if (cut_off_receivers_.contains(call.receiver)) co_return reject("Socket is closing");
  const auto sent = co_await async::timeout(std::nullopt, cancel_token_,
                                            socket_slot_->send_multipart(std::move(call.frames)));
  if (!sent) {
    cut_off_receivers_.insert(call.receiver);
    co_return reject("Socket is closing");
  }
  // A peer is probably waiting for a send that follows a receive, so the connection gets to write
  // it before time is spent on waking the JavaScript thread.
  if (std::exchange(has_received_, false)) co_await async::yield_now();
  co_return described("Send failed: ", *sent);
}

Task<SocketActor::Status> SocketActor::recv(Frames& frames) {
  auto receive = socket_slot_->recv_multipart();
  const std::size_t first = co_await async::select_random(receive, cancel_token_.cancelled());
  if (first != 0) co_return reject("Socket is closing");
  auto received = receive.take();
  has_received_ = true;
  if (received) frames = std::move(*received);
  co_return described("Recv failed: ", received);
}

}  // namespace tarnel::js
