#pragma once

#include <array>
#include <memory>
#include <optional>
#include <unordered_set>

#include "environment.hpp"
#include "lane.hpp"
#include "socket_class.hpp"

namespace tarnel::js {

/// Carries out the calls of one JavaScript object, on the worker that its socket lives on.
///
/// It takes calls in order. Sends, receives and endpoint operations then each have a lane of their
/// own, and no lane waits for another.
class SocketActor {
 public:
  /// The actor ends when the returned sender is dropped. That does not close its socket.
  static async::Sender<Call> spawn(std::shared_ptr<Environment> environment,
                                   const SocketClass& socket_class, ObjectOptions options);

  SocketActor(std::shared_ptr<Environment> environment, const SocketClass& socket_class,
              ObjectOptions options);

 private:
  /// A failure is the message to reject with.
  using Status = std::expected<void, std::string>;

  static Task<> run(std::shared_ptr<SocketActor> self, async::Receiver<Call> inbox);
  Task<> dispatch(Call call);
  Task<Status> ensure_socket();
  Task<Status> configure(const Socket& socket) const;
  Task<Status> close();
  Task<> drain_lanes();

  Lane& lane_of(Method method);
  std::array<Lane*, 3> lanes() { return {&endpoint_operations_, &sends_, &receives_}; }
  static Task<> run_lane(std::shared_ptr<SocketActor> self, Lane& lane);
  static Task<Status> catching_faults(Task<Status> operation);
  Task<> finish(Call& call, Task<Status> operation);
  Task<Status> perform(Call& call);
  Task<Status> send(Call& call);
  Task<Status> recv(Frames& frames);

  std::shared_ptr<Environment> environment_;
  const SocketClass& class_;
  ObjectOptions options_;
  std::optional<Socket> socket_slot_;
  bool initialized_ = false;
  bool has_received_ = false;  // Since the last send.
  async::CancellationToken cancel_token_;
  std::unordered_set<Blob> cut_off_receivers_;
  Lane sends_;
  Lane receives_;
  Lane endpoint_operations_;
};

}  // namespace tarnel::js
