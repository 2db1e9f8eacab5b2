#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "async/spawn.hpp"
#include "async/task.hpp"

namespace tarnel::async {

struct Team;

/// The number of processors that this process may run on.
std::size_t available_processors();

/// Worker threads that run tasks. While no task is ready they use no processor time.
///
/// Destroying the runtime does not wait for its tasks to finish: each is dropped where it stands,
/// on its own worker, and its destructors run. A task must not destroy its own runtime.
class Runtime {
 public:
  explicit Runtime(std::size_t worker_count = available_processors());
  Runtime(const Runtime&) = delete;
  ~Runtime();

  /// The workers in rotation.
  Executor next_executor();

  JoinHandle spawn(Task<> task) { return next_executor().spawn(std::move(task)); }

  /// Runs `task` and blocks the calling thread, which must not be a worker, until it has finished.
  /// Returns its result or rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    spawn(fulfil(std::move(promise), std::move(task)));
    return result.get();
  }

 private:
  template <class T>
  static Task<> fulfil(std::promise<T> promise, Task<T> task) {
    try {
      // The task is consumed first, so that what it owns is gone when the caller continues.
      if constexpr (std::is_void_v<T>) {
        co_await Task<T>(std::move(task));
        promise.set_value();
      } else {
        T value = co_await Task<T>(std::move(task));
        promise.set_value(std::move(value));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  void shut_down();

  std::unique_ptr<Team> team_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnel::async
