// Never built. The lint runs its query on this file first, to show that the query still works.

#include <coroutine>
#include <string>

struct Coroutine {
  struct promise_type {
    Coroutine get_return_object();
    std::suspend_always initial_suspend();
    std::suspend_always final_suspend() noexcept;
    void return_void();
    void unhandled_exception();
  };
};

struct Aggregate {
  std::string text;
};

std::suspend_always consume(auto /*value*/) { return {}; }

Coroutine miscompiled(std::string text) {
  co_await consume(Aggregate{text});
  co_await consume([text] {});
}

Coroutine sound(std::string text) {
  Aggregate named{text};
  co_await consume(std::move(named));
}
