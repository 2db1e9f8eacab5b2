#pragma once

#include <utility>

#include "async/channel.hpp"

namespace tarnel::async {

/// Sends one value. Copies share the channel: the first value sent is the one delivered, and the
/// receiver sees the channel closed once every copy has gone without sending.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}

  /// False if a value was sent before or the receiver has gone.
  bool send(T value) const { return sender_.try_send_last(std::move(value)) == SendStatus::Sent; }

 private:
  Sender<T> sender_;
};

template <class T>
std::pair<OneshotSender<T>, Receiver<T>> oneshot() {
  auto [sender, receiver] = channel<T>(1);
  return {OneshotSender<T>(std::move(sender)), std::move(receiver)};
}

}  // namespace tarnel::async
