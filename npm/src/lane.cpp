#include "lane.hpp"

#include <limits>
#include <list>
#include <optional>
#include <unordered_map>

#include "async/select.hpp"

namespace tarnel::js {
namespace {

/// The calls in progress, in one line per receiver. It is ready when none is left.
class Lines {
 public:
  explicit Lines(Lane::CarryOut carry_out) : carry_out_(std::move(carry_out)) {}

  /// Runs the call as far as it can go, unless earlier ones for its receiver are waiting.
  void start(Call call) {
    const auto [entry, is_new] = lines_.try_emplace(call.receiver);
    Line& line = entry->second;
    line.calls.push_back(std::move(call));
    if (is_new && line.work.emplace(work_off(line.calls)).poll()) lines_.erase(entry);
  }

  bool empty() const { return lines_.empty(); }

  bool poll() {
    async::BudgetShare share;
    for (auto entry = lines_.begin(); entry != lines_.end();) {
      share.start_next();
      entry = entry->second.work->poll() ? lines_.erase(entry) : std::next(entry);
    }
    return empty();
  }
  void take() {}

 private:
  struct Line {
    std::list<Call> calls;
    std::optional<Task<>> work;
  };

  Task<> work_off(std::list<Call>& calls) {
    for (; !calls.empty(); calls.pop_front()) co_await carry_out_(calls.front());
  }

  Lane::CarryOut carry_out_;
  std::unordered_map<Blob, Line> lines_;
};

}  // namespace

std::pair<async::Sender<Call>, async::Receiver<Call>> unbounded_calls() {
  return async::channel<Call>(std::numeric_limits<std::size_t>::max());
}

Task<> Lane::run(CarryOut carry_out) {
  Lines lines(std::move(carry_out));
  auto next = calls_.second.recv();
  while (true) {
    const std::size_t ready = co_await async::select(async::when(!lines.empty(), lines), next);
    if (ready == 0) continue;
    std::optional<Call> call = next.take();
    if (!call) break;
    lines.start(std::move(*call));
  }
  co_await lines;
  drained_.set();
}

}  // namespace tarnel::js
