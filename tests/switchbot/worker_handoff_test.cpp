#include "switchbot/worker_handoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "switchbot/switchbot_api.hpp"
#include "tests/support/run_loop.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_task;
using test::run_until;

// A job that waits for the test's word, so that the test knows where the task stands. What the
// job touches is shared with it: the cloud threads outlive the test, and a freed job may still
// be on its way out when the test ends.
struct GatedJob {
  struct Probe {};
  struct State {
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::weak_ptr<Probe> probe;

  // The probe lives as long as the job, which lives as long as the worker or the task holds it.
  std::function<Json()> job() {
    auto held = std::make_shared<Probe>();
    probe = held;
    return [state = state, held] {
      state->started = true;
      state->gate.wait();
      state->returned = true;
      return Json{{"n", 1}};
    };
  }
  bool started() const { return state->started; }
  bool returned() const { return state->returned; }
  void open() { state->go.set_value(); }
  // True once every copy of the job is gone: the worker has finished with it.
  bool released() const { return probe.expired(); }
};

// A task awaiting a gated job, with the means to cancel it.
class CancelledHandoff : public testing::Test {
 protected:
  // Starts the task and turns the loop until the job runs: the task is then waiting.
  void start() {
    asio::co_spawn(
        context, run_on_worker(gated.job()),
        asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e, Json value) {
          finished = true;
          failure = e;
          this->value = std::move(value);
        }));
    run_until(context, [&] { return gated.started(); });
  }

  void expect_task_aborted() {
    run_until(
        context, [&] { return finished; }, 2000ms);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(failure) << "a value came back: " << value.dump();
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another failure: " << e.what();
    }
  }

  asio::io_context context;
  asio::cancellation_signal cancel;
  GatedJob gated;
  bool finished = false;
  std::exception_ptr failure;
  Json value;
};

TEST(WorkerHandoff, JobRunsOffTheLoopAndItsOutcomeComesBackOnIt) {
  asio::io_context context;
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  std::thread::id resumed_on;

  auto await_job = [&](std::function<Json()> job) -> asio::awaitable<Json> {
    Json value = co_await run_on_worker(std::move(job));
    resumed_on = std::this_thread::get_id();
    co_return value;
  };

  EXPECT_EQ(run_task(context, await_job([&job_thread] {
                       job_thread = std::this_thread::get_id();
                       return Json{{"n", 1}};
                     })),
            Json({{"n", 1}}));
  EXPECT_NE(job_thread, loop_thread);
  EXPECT_EQ(resumed_on, loop_thread);

  // The job's own exception, not a copy of its text in another type.
  try {
    run_task(context, await_job([]() -> Json { throw SwitchBotHttpError(503, "Busy"); }));
    ADD_FAILURE() << "no failure";
  } catch (const SwitchBotHttpError& e) {
    EXPECT_EQ(e.code(), 503);
    EXPECT_EQ(e.reason(), "Busy");
  }
}

TEST_F(CancelledHandoff, EndsAtOnceAndTheLateOutcomeReachesNothing) {
  start();
  cancel.emit(asio::cancellation_type::terminal);
  expect_task_aborted();

  gated.open();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!gated.released() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(gated.released());
  // The worker posted nothing to a loop whose task had left.
  context.restart();
  EXPECT_EQ(context.poll(), 0u);
}

TEST_F(CancelledHandoff, EndsAlsoWhenTheCancellationMeetsTheOutcome) {
  start();
  // The worker's word that the job is done wakes the task; the cancellation comes before the
  // task has run again. Either order must end the task with operation_aborted; the pause
  // makes the worker's word come first, the order in which the value is already there.
  gated.open();
  while (!gated.returned())
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  asio::post(context, [this] { cancel.emit(asio::cancellation_type::terminal); });
  expect_task_aborted();
}

// Cloud requests whose caller has gone never reach the cloud, and of each kind at most one
// waits for a thread: a page that asks and leaves two hundred times costs a handful.
class QueuedCloudJobs : public testing::Test {
 protected:
  // Every cloud thread busy with a gated job, so that what comes next waits in the queue.
  void occupy_the_cloud_threads() {
    for (auto& gate : busy) {
      asio::co_spawn(context, run_on_worker(gate.job()), [](std::exception_ptr, Json) {});
    }
    run_until(context, [&] {
      return std::all_of(busy.begin(), busy.end(), [](const GatedJob& g) { return g.started(); });
    });
  }
  void free_the_cloud_threads() {
    for (auto& gate : busy)
      gate.open();
  }

  // A job that counts its runs.
  std::function<Json()> counted(int value) {
    return [this, value] {
      ++runs;
      return Json(value);
    };
  }

  asio::io_context context;
  std::array<GatedJob, 4> busy;
  std::atomic<int> runs{0};
};

TEST_F(QueuedCloudJobs, AJobWhoseCallerHasGoneNeverRuns) {
  occupy_the_cloud_threads();
  std::vector<asio::cancellation_signal> callers(50);
  int ended = 0;
  for (auto& caller : callers) {
    asio::co_spawn(
        context, run_on_worker(counted(1)),
        asio::bind_cancellation_slot(caller.slot(), [&](std::exception_ptr, Json) { ++ended; }));
  }
  context.poll();
  for (auto& caller : callers)
    caller.emit(asio::cancellation_type::terminal);
  run_until(context, [&] { return ended == 50; });
  free_the_cloud_threads();
  // One more job goes through the queue behind them: the fifty were passed over by then.
  EXPECT_EQ(run_task(context, run_on_worker(counted(2))), Json(2));
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(QueuedCloudJobs, ANewerJobOfAKindReplacesTheOneWaiting) {
  occupy_the_cloud_threads();
  std::vector<std::string> outcomes;
  const auto record = [&](std::exception_ptr e, Json value) {
    try {
      if (e) std::rethrow_exception(e);
      outcomes.push_back(value.dump());
    } catch (const WorkerJobReplaced& replaced) {
      outcomes.push_back(replaced.what());
    }
  };
  for (int n : {1, 2, 3})
    asio::co_spawn(context, run_on_worker(counted(n), WorkerLane::cloud, "discovery"), record);
  asio::co_spawn(context, run_on_worker(counted(9), WorkerLane::cloud, "poll"), record);
  run_until(context, [&] { return outcomes.size() == 2; });
  free_the_cloud_threads();
  run_until(context, [&] { return outcomes.size() == 4; });
  std::sort(outcomes.begin() + 2, outcomes.end());  // the last two ran side by side
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"replaced by a newer request before it was sent",
                                      "replaced by a newer request before it was sent", "3", "9"}));
  EXPECT_EQ(runs.load(), 2);
}

// Settings saves run one after another in the order given, each to its end, also when the
// task that asked for it has gone.
TEST(SettingsWriter, RunsEveryJobInOrderWithOrWithoutItsCaller) {
  asio::io_context context;
  std::vector<int> order;  // written by the one settings thread only
  std::atomic<int> done{0};
  const auto step = [&](int n) -> std::function<Json()> {
    return [&order, &done, n] {
      std::this_thread::sleep_for(n == 0 ? 20ms : 0ms);
      order.push_back(n);
      ++done;
      return Json();
    };
  };
  asio::cancellation_signal leaving;
  asio::co_spawn(context, run_on_worker(step(0), WorkerLane::settings),
                 asio::bind_cancellation_slot(leaving.slot(), [](std::exception_ptr, Json) {}));
  for (int n = 1; n <= 3; ++n)
    asio::co_spawn(context, run_on_worker(step(n), WorkerLane::settings), asio::detached);
  context.poll();
  leaving.emit(asio::cancellation_type::terminal);
  run_until(context, [&] { return done == 4; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace talviq
