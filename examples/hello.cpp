#include <tarnel.hpp>

using namespace tarnel;

Task<Result<>> hello(Socket push, Socket pull) {
  TARNEL_CO_TRY(co_await pull.bind("inproc://greetings"));
  TARNEL_CO_TRY(co_await push.connect("inproc://greetings"));
  TARNEL_CO_TRY(co_await push.send_multipart(frames_of(Msg::copy_of("hello"))));
  const auto message = co_await pull.recv_multipart();
  TARNEL_CO_TRY(message);
  fmt::print("{}\n", message->front().view());
  TARNEL_CO_TRY(co_await push.close());
  co_return co_await pull.close();
}

int main() {
  async::Runtime runtime;
  const Context context;
  const auto push = context.socket(SocketType::Push, runtime.next_executor());
  const auto pull = context.socket(SocketType::Pull, runtime.next_executor());
  return runtime.block_on(hello(*push, *pull)) ? 0 : 1;
}
