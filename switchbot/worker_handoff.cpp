#include "switchbot/worker_handoff.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async.hpp"
#include "core/async_event.hpp"
#include "core/scope_exit.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCloudWorkers = 4;

// Never destroyed, so their threads are never joined: a daemon that stops while a job hangs
// exits without waiting for it.
asio::thread_pool& pool_of(WorkerLane lane) {
  static asio::thread_pool* const cloud = new asio::thread_pool(kCloudWorkers);
  static asio::thread_pool* const settings = new asio::thread_pool(1);
  return lane == WorkerLane::settings ? *settings : *cloud;
}

// What passes between a waiting task and the worker that runs its job. While `home` is set the
// task is still waiting and its executor and event may be used.
struct Handoff {
  std::function<Json()> job;
  bool run_unwatched = false;  // runs even when its task has gone
  std::string kind;
  std::mutex mutex;
  std::optional<asio::any_io_executor> home;
  AsyncEvent* finished = nullptr;
  bool started = false;
  bool done = false;
  Json value;
  std::exception_ptr failure;
};

// The job of each kind that waits for a thread, and how many cloud jobs run now.
struct WaitingByKind {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Handoff>> jobs;
  std::size_t running = 0;
};

WaitingByKind& waiting() {
  static WaitingByKind* const by_kind = new WaitingByKind;
  return *by_kind;
}

// Gives the task its outcome, unless it has gone. Called with the hand-off's mutex held.
void finish_locked(const std::shared_ptr<Handoff>& handoff, Json value,
                   std::exception_ptr failure) {
  if (!handoff->home || handoff->done) return;
  handoff->value = std::move(value);
  handoff->failure = std::move(failure);
  handoff->done = true;
  // The event belongs to the task's loop: it is notified there, never from this thread.
  asio::post(*handoff->home, [handoff] {
    std::lock_guard lock(handoff->mutex);
    if (handoff->finished) handoff->finished->notify();
  });
}

// The newer job of a kind takes the older one's place in the queue.
void take_the_place_of_its_kind(const std::shared_ptr<Handoff>& handoff) {
  auto& by_kind = waiting();
  std::lock_guard kinds(by_kind.mutex);
  auto& slot = by_kind.jobs[handoff->kind];
  // With a thread free, the older one is about to start rather than waiting behind others.
  if (const auto older = slot.lock(); older && by_kind.running >= kCloudWorkers) {
    std::lock_guard lock(older->mutex);
    if (!older->started) finish_locked(older, {}, std::make_exception_ptr(WorkerJobReplaced()));
  }
  slot = handoff;
}

void leave_the_queue_of_its_kind(const std::shared_ptr<Handoff>& handoff) {
  auto& by_kind = waiting();
  std::lock_guard kinds(by_kind.mutex);
  const auto slot = by_kind.jobs.find(handoff->kind);
  if (slot != by_kind.jobs.end() && slot->second.lock() == handoff) by_kind.jobs.erase(slot);
}

// Counts the cloud jobs that run, so that a job is replaced only while all threads are busy.
class Running {
 public:
  explicit Running(WorkerLane lane) : counted_(lane == WorkerLane::cloud) { add(1); }
  ~Running() { add(-1); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  void add(int n) {
    if (!counted_) return;
    auto& by_kind = waiting();
    std::lock_guard kinds(by_kind.mutex);
    by_kind.running += n;
  }
  bool counted_;
};

// Out of the coroutine body: g++ 12 may destroy a capturing lambda made inside one too early.
void start_on_worker(std::shared_ptr<Handoff> handoff, WorkerLane lane) {
  asio::post(pool_of(lane), [handoff, lane] {
    {
      std::lock_guard lock(handoff->mutex);
      // Replaced meanwhile, or nobody waits for an answer that only its task wanted.
      if (handoff->done || (!handoff->home && !handoff->run_unwatched)) return;
      handoff->started = true;
    }
    if (!handoff->kind.empty()) leave_the_queue_of_its_kind(handoff);
    const Running running(lane);
    Json value;
    std::exception_ptr failure;
    try {
      value = handoff->job();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(handoff->mutex);
    finish_locked(handoff, std::move(value), std::move(failure));
  });
}

}  // namespace

asio::awaitable<Json> run_on_worker(std::function<Json()> job, WorkerLane lane, std::string kind) {
#ifdef TALVIQ_MANUAL_CLOCK
  // A loop on a clock of its own cannot see time pass on another thread: the job runs here,
  // so that an input replays the same every time.
  (void)lane, (void)kind;
  co_return job();
#endif
  const auto executor = co_await asio::this_coro::executor;
  AsyncEvent finished(executor);
  auto handoff = std::make_shared<Handoff>();
  handoff->job = std::move(job);
  handoff->run_unwatched = lane == WorkerLane::settings;
  handoff->kind = std::move(kind);
  handoff->home = executor;
  handoff->finished = &finished;
  // The task leaves, by any way out (its frame may also be destroyed with its loop): from then
  // on the worker drops its outcome and touches nothing of the task.
  const ScopeExit leave([&handoff] {
    std::lock_guard lock(handoff->mutex);
    handoff->home.reset();
    handoff->finished = nullptr;
  });

  if (!handoff->kind.empty()) take_the_place_of_its_kind(handoff);
  start_on_worker(handoff, lane);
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
