#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "async/runtime.hpp"
#include "call.hpp"
#include "context.hpp"
#include "js.hpp"

namespace tarnel::js {

/// The add-on's state in one Node.js environment: the main thread's or a worker thread's.
///
/// All environments share one runtime and one context, which go with the last of them. When an
/// environment ends, its completions are cut off and the sockets it created are closed.
class Environment : public std::enable_shared_from_this<Environment> {
 public:
  /// The environment stays valid for as long as JavaScript can run in `env`.
  static Outcome<Environment*> create(napi_env env);

  // On the JavaScript thread.

  async::Executor next_executor() { return runtime_->next_executor(); }

  /// Gives the call its promise. Until that is settled, `self` and the process stay alive.
  Outcome<napi_value> begin(napi_env env, napi_value self, Pin& pin, Call& call);

  // On any thread.

  /// Has the call's promise settled. Completions share a wake-up of the JavaScript thread.
  void complete(Call call);

  Result<Context> context();

  /// False if the environment has ended; the caller then closes the socket itself.
  bool adopt(const Socket& socket);
  void release(const Socket& socket);

 private:
  struct Shared {
    napi_threadsafe_function doorbell = nullptr;  // Null once the environment has ended.
    std::vector<Call> completed;
    std::unordered_map<const ISocket*, Socket> sockets;
  };

  void join_process();
  Outcome<> install_doorbell(napi_env env);
  void settle_completed(napi_env env);
  void settle(napi_env env, const Call& call);
  void end();

  Guarded<Shared> shared_;
  std::shared_ptr<Guarded<std::optional<Context>>> context_;

  // The JavaScript thread's own.
  std::shared_ptr<async::Runtime> runtime_;
  napi_threadsafe_function doorbell_ = nullptr;
  BufferFactory buffers_;
  std::size_t pending_calls_ = 0;
};

}  // namespace tarnel::js
