#include "switchbot/worker_handoff.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async.hpp"
#include "core/async_event.hpp"
#include "core/scope_exit.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kWorkers = 4;

// Never destroyed, so its threads are never joined: a daemon that stops while a job hangs
// exits without waiting for it.
asio::thread_pool& worker_pool() {
  static asio::thread_pool* const pool = new asio::thread_pool(kWorkers);
  return *pool;
}

// What passes between a waiting task and the worker that runs its job. While `home` is set the
// task is still waiting and its executor and event may be used.
struct Handoff {
  std::function<Json()> job;
  std::mutex mutex;
  std::optional<asio::any_io_executor> home;
  AsyncEvent* finished = nullptr;
  bool done = false;
  Json value;
  std::exception_ptr failure;
};

// Out of the coroutine body: g++ 12 may destroy a capturing lambda made inside one too early.
void start_on_worker(std::shared_ptr<Handoff> handoff) {
  asio::post(worker_pool(), [handoff] {
    Json value;
    std::exception_ptr failure;
    try {
      value = handoff->job();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(handoff->mutex);
    if (!handoff->home) return;
    handoff->value = std::move(value);
    handoff->failure = std::move(failure);
    handoff->done = true;
    // The event belongs to the task's loop: it is notified there, never from this thread.
    asio::post(*handoff->home, [handoff] {
      std::lock_guard lock(handoff->mutex);
      if (handoff->finished) handoff->finished->notify();
    });
  });
}

}  // namespace

asio::awaitable<Json> run_on_worker(std::function<Json()> job) {
  const auto executor = co_await asio::this_coro::executor;
  AsyncEvent finished(executor);
  auto handoff = std::make_shared<Handoff>();
  handoff->job = std::move(job);
  handoff->home = executor;
  handoff->finished = &finished;
  // The task leaves, by any way out (its frame may also be destroyed with its loop): from then
  // on the worker drops its outcome and touches nothing of the task.
  const ScopeExit leave([&handoff] {
    std::lock_guard lock(handoff->mutex);
    handoff->home.reset();
    handoff->finished = nullptr;
  });

  start_on_worker(handoff);
  co_await finished.wait();
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  std::unique_lock lock(handoff->mutex);
  // A cancellation that comes with the outcome still wins: the caller has moved on.
  if (!handoff->done || cancelled != asio::cancellation_type::none) throw_cancelled();
  // Taken out, not shared: the worker may drop the hand-off last, and must then hold nothing
  // that this thread has read.
  if (handoff->failure) std::rethrow_exception(std::exchange(handoff->failure, nullptr));
  co_return std::move(handoff->value);
}

}  // namespace talviq
