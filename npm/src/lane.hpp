#pragma once

#include <functional>
#include <utility>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "call.hpp"

namespace tarnel::js {

/// Calls are not refused for being many: each stands for a promise that JavaScript already holds.
std::pair<async::Sender<Call>, async::Receiver<Call>> unbounded_calls();

/// Carries calls out in the order given. A call that has to wait holds up only the later calls with
/// the same `receiver`, so one stalled peer of a Router does not stall the others.
class Lane {
 public:
  using CarryOut = std::function<Task<>(Call&)>;

  /// The body of the lane's task. It ends once the lane is closed and its calls are done.
  Task<> run(CarryOut carry_out);

  void add(Call call) { calls_.first.try_send(std::move(call)); }
  void close() { calls_.first.close(); }
  async::Latch::Wait drained() { return drained_.wait(); }

 private:
  std::pair<async::Sender<Call>, async::Receiver<Call>> calls_ = unbounded_calls();
  async::Latch drained_;
};

}  // namespace tarnel::js
