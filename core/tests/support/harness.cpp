/*
 * Turns asynchronous socket operations into blocking calls for a test's own thread. TestSocket
 * hands coroutines to a worker of the runtime through Pending and waits for the result, and a wait
 * that lasts too long throws. State that no result announces is polled with wait_until, while
 * socket events arrive over a monitor channel. SocketTest owns the context, the runtime, the
 * sockets and a temporary folder, and its TearDown closes the sockets and waits for the context's
 * actors before these are destroyed.
 */
#include "support/harness.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include "socket/core/socket_core.hpp"

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ZmqError.
void tarnel::PrintTo(const ZmqError& error, std::ostream* out) { *out << debug(error); }

namespace tarnel::test {
namespace {

// The reply comes back over a one-shot channel, so a caller that has the result knows that the
// core has dealt with the command.
Task<Result<>> install_monitor(MailboxSender mailbox, async::Sender<SocketEvent> monitor) {
  auto [reply_tx, reply_rx] = async::oneshot<Result<>>();
  Command command = UserMonitor{std::move(monitor), std::move(reply_tx)};
  co_await mailbox.send(std::move(command));
  co_return *(co_await reply_rx.recv());
}

Task<> hold(std::promise<void> held, std::future<void> released) {
  // Announced before the wait, which blocks the thread itself instead of suspending the coroutine,
  // so nothing else on this worker runs until the release.
  held.set_value();
  released.wait();
  co_return;
}

std::size_t count_peers(const SocketCore& core) {
  const auto state = core.core_state.read();
  return std::ranges::count_if(state->endpoints, [&](const auto& entry) {
    const EndpointInfo& record = entry.second;
    // An in-process connection gets its reader once the pattern object knows it.
    return record.is_inproc() ? state->pipe_reader_task_handles.contains(record.pipe_ids->read)
                              : record.is_attached();
  });
}

}  // namespace

Frames to_frames(const Message& message) {
  Frames frames;
  for (const std::string& body : message) frames.push_back(Msg::copy_of(body));
  normalize_more_flags(frames);
  return frames;
}

Message to_message(const Frames& frames) {
  Message message;
  for (const Msg& frame : frames) {
    // Three frames must have the flag as true, true, false. A mismatch is recorded as a failure
    // and the conversion goes on.
    EXPECT_EQ(frame.is_more(), &frame != &frames.back());
    message.emplace_back(frame.view());
  }
  return message;
}

Message numbered(int number, std::size_t size) {
  // The cast keeps the low eight bits, so 300 fills the body with the same byte as 44. The first
  // frame tells such numbers apart.
  return {std::to_string(number), std::string(size, static_cast<char>(number))};
}

Task<Result<>> send_numbered(Socket socket, int count, std::size_t size) {
  for (int i = 0; i < count; ++i) {
    TARNEL_CO_TRY(co_await socket.send_multipart(to_frames(numbered(i, size))));
  }
  co_return {};
}

Task<Result<>> expect_numbered(Socket socket, int count, std::size_t size, int first) {
  for (int i = first; i < first + count; ++i) {
    const auto frames = co_await socket.recv_multipart();
    TARNEL_CO_TRY(frames);
    if (to_message(*frames) != numbered(i, size)) {
      // With 5 expected, a lost message reads "6 for 5" and a doubled one "4 for 5", while "5 for
      // 5" means that the body was wrong.
      co_return fail(ZmqError::InvalidMessage, fmt::format("{} for {}", frames->front().view(), i));
    }
  }
  co_return {};
}

void wait_until(const std::function<bool()>& condition) {
  const Instant deadline = deadline_after(patience);
  while (!condition()) {
    if (Clock::now() > deadline) throw std::runtime_error("a condition never came true");
    std::this_thread::sleep_for(1ms);
  }
}

void compute_for(Duration turn) {
  const Instant until = Clock::now() + turn;
  while (Clock::now() < until) {
  }
}

std::set<std::string> open_sockets() {
  std::set<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code closed;  // Another thread may close it meanwhile.
    const std::string target = std::filesystem::read_symlink(entry.path(), closed).string();
    if (target.starts_with("socket:")) {
      // An entry looks like "7 -> socket:[4242]", so a descriptor number reused for another socket
      // gives a different entry.
      sockets.insert(entry.path().filename().string() + " -> " + target);
    }
  }
  return sockets;
}

void allow_many_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raising the soft limit to the hard one needs no privilege. It lasts for the whole process,
  // beyond the test that asked for it.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

HeldWorker::HeldWorker(const async::Executor& worker) {
  std::promise<void> held;
  const std::future<void> is_held = held.get_future();
  worker.spawn(hold(std::move(held), release_.get_future()));
  // Waiting until hold runs means that the worker is blocked once the constructor returns. If this
  // throws, release_ is destroyed too, and the broken promise ends the wait of a hold that starts
  // late.
  if (is_held.wait_for(patience) != std::future_status::ready) {
    throw std::runtime_error("a worker was never free");
  }
}

Logs::Logs(log::Level threshold) {
  const auto record = [this](const log::Event& event) {
    // Indexed by the level's numeric value, so the order must match log::Level.
    constexpr std::array levels{"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::string line = fmt::format("{} {}: {}", levels[std::to_underlying(event.level)],
                                   event.target, event.message);
    for (const auto& [name, value] : event.fields) line += fmt::format(" {}={}", name, value);
    const std::scoped_lock lock(mutex_);
    lines_.push_back(std::move(line));
    grown_.notify_all();
  };
  log::set_sink(record, threshold);
}

// The sink refers to this object, so it has to go before the members do.
Logs::~Logs() { log::set_sink(nullptr); }

std::size_t Logs::count(std::string_view text) const {
  const std::scoped_lock lock(mutex_);
  return count_locked(text);
}

std::size_t Logs::position(std::string_view text) const {
  // Waiting first ensures that the search finds a line. Lines are only ever appended, so an index
  // stays right, and comparing two of them tells which text was logged first.
  wait_for(text);
  const std::scoped_lock lock(mutex_);
  return std::ranges::find_if(lines_,
                              [&](const std::string& line) { return line.contains(text); }) -
         lines_.begin();
}

std::vector<std::string> Logs::lines() const {
  const std::scoped_lock lock(mutex_);
  return lines_;
}

// The caller must hold mutex_. It is not recursive, so the predicate in wait_for would deadlock if
// it used count instead.
std::size_t Logs::count_locked(std::string_view text) const {
  return std::ranges::count_if(lines_,
                               [&](const std::string& line) { return line.contains(text); });
}

void Logs::wait_for(std::string_view text, std::size_t times) const {
  std::unique_lock lock(mutex_);
  if (!grown_.wait_for(lock, patience, [&] { return count_locked(text) >= times; })) {
    throw std::runtime_error("never logged: " + std::string(text));
  }
}

TestSocket::TestSocket(async::Runtime& runtime, Socket socket)
    : runtime_(runtime), socket_(std::move(socket)) {
  // Room for 1,048,576 events, so that a test may look at them long after they happened.
  monitor(1 << 20);
}

Handle TestSocket::handle() const { return socket_.isocket->core()->handle; }

const TestSocket& TestSocket::set(std::int32_t option, std::int32_t value) const {
  return set(option, to_bytes(value));
}

const TestSocket& TestSocket::set(std::int32_t option, std::string value) const {
  must(run(socket_.set_option_raw(option, std::move(value))));
  return *this;
}

std::string TestSocket::get(std::int32_t option) const {
  return must(run(socket_.isocket->get_option(option)));
}

std::string TestSocket::bind(const std::string& endpoint) const {
  must(run(socket_.bind(endpoint)));
  return get(option::LAST_ENDPOINT);
}

void TestSocket::connect(const std::string& endpoint) const {
  must(run(socket_.connect(endpoint)));
}

void TestSocket::send(const Message& message) const { must(try_send(message)); }

void TestSocket::send_frames(const Message& message) const {
  for (const std::string& body : message) must(try_send_frame(body, &body != &message.back()));
}

Message TestSocket::recv() const { return to_message(must(run(socket_.recv_multipart()))); }

void TestSocket::close() const { must(run(socket_.close())); }

Result<> TestSocket::try_send(const Message& message) const {
  return run(socket_.send_multipart(to_frames(message)));
}

Result<> TestSocket::try_send_frame(std::string_view body, bool more) const {
  return run(socket_.isocket->send(Msg::copy_of(body, more ? MsgFlags::MORE : MsgFlags::NONE)));
}

Result<Msg> TestSocket::recv_frame() const { return run(socket_.isocket->recv()); }

std::string TestSocket::recv_now() const {
  set(option::RCVTIMEO, 0);
  // A message that is already there is taken and dropped, and the result is "ok". The timeout ends
  // up as -1 whatever it was before.
  std::string result = outcome(run(socket_.recv_multipart()));
  set(option::RCVTIMEO, -1);
  return result;
}

void TestSocket::await_peers(std::size_t count) const {
  wait_until([&] { return count_peers(*socket_.isocket->core()) == count; });
  // A command is taken only after the core has finished telling the pattern object.
  get(option::TYPE);
}

std::size_t TestSocket::record_count() const {
  return socket_.isocket->core()->core_state.read()->endpoints.size();
}

void TestSocket::monitor(std::size_t capacity) {
  auto [sender, receiver] = async::channel<SocketEvent>(capacity);
  // Events not yet taken from the previous channel can no longer be read after this.
  events_ = std::move(receiver);
  must(run(install_monitor(socket_.mailbox, std::move(sender))));
}

SocketEvent TestSocket::next_event() const { return *run(next_of(*events_)); }

SocketEvent TestSocket::await_event(SocketEvent::Kind kind) const {
  // Events of other kinds are discarded on the way, so kinds must be awaited in the order they
  // occur. The patience starts anew with each event.
  while (true) {
    if (SocketEvent event = next_event(); event.kind == kind) return event;
  }
}

std::vector<SocketEvent> TestSocket::events_so_far() const {
  // The receiver is a parameter because parameters live in the coroutine's frame, whereas captures
  // would stay behind in the lambda object.
  const auto take = [](async::Receiver<SocketEvent> events) -> Task<std::vector<SocketEvent>> {
    std::vector<SocketEvent> taken;
    while (auto event = events.try_recv()) taken.push_back(std::move(*event));
    co_return taken;
  };
  return run(take(*events_));
}

SocketTest::SocketTest(std::size_t worker_count) : runtime_(worker_count) {
  std::string pattern = "/tmp/tarnel-XXXXXX";
  // mkdtemp writes the name it chose over the X's, so the string must be writable.
  folder_ = ::mkdtemp(pattern.data());
}

SocketTest::~SocketTest() { std::filesystem::remove_all(folder_); }

void SocketTest::TearDown() {
  // The outcome is ignored, as a test may have closed the socket itself.
  for (const TestSocket& socket : sockets_) std::ignore = socket.run(socket->close());
  await_no_actors();
}

TestSocket& SocketTest::open(SocketType type) { return open(type, runtime_.next_executor()); }

TestSocket& SocketTest::open(SocketType type, const async::Executor& home) {
  return sockets_.emplace_back(runtime_, must(context_.socket(type, home)));
}

std::string SocketTest::endpoint(std::string_view transport) {
  if (transport == "tcp") return "tcp://127.0.0.1:0";
  // The counter keeps endpoints apart within a test: the first ends in /1, the next in /2.
  return fmt::format("{}://{}/{}", transport, folder_.string(), ++endpoints_made_);
}

std::string SocketTest::link(const TestSocket& server, const TestSocket& client,
                             std::string_view transport) {
  // Counting first allows sockets that already have peers: a server with one waits for two. No
  // other peer may come or go meanwhile, since await_peers wants the exact number.
  const std::size_t server_peers = count_peers(*server->core());
  const std::size_t client_peers = count_peers(*client->core());
  std::string uri = server.bind(endpoint(transport));
  client.connect(uri);
  server.await_peers(server_peers + 1);
  client.await_peers(client_peers + 1);
  return uri;
}

void SocketTest::await_no_actors() {
  const auto wait = [](Context context) -> Task<bool> {
    co_await context.wait_group().wait();
    co_return true;
  };
  Pending(runtime_, wait(context_)).get();
}

}  // namespace tarnel::test
