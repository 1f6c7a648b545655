/*
 * Checks AsyncEvent, AsyncMutex and TaskGroup on an io_context that each test drives by hand.
 * spawn starts a coroutine, settle runs it as far as it can go, and its outcome lands in an Ended
 * value that the test then compares. A cancellation signal lets a test end a coroutine early.
 * Where a timer must expire, run_until takes the place of settle.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "core/async_event.hpp"
#include "core/async_mutex.hpp"
#include "core/task_group.hpp"
#include "tests/support/run_loop.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;

enum class Ended { running, returned, cancelled, failed };

// Runs `task` on the loop with a cancellation signal of the test's; `ended` says how it ended.
void spawn(asio::io_context& context, asio::awaitable<void> task, asio::cancellation_signal& signal,
           Ended& ended) {
  // The coroutine makes no progress before the test runs the context. The handler keeps a
  // reference to ended, and the slot belongs to signal, so both must stay alive while the task
  // runs.
  ended = Ended::running;
  asio::co_spawn(context, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr e) {
                   ended = Ended::returned;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& failure) {
                     ended = is_cancellation(failure) ? Ended::cancelled : Ended::failed;
                   }
                 }));
}

class Async : public testing::Test {
 protected:
  // Runs whatever is ready, and what that makes ready, without waiting for timers.
  void settle() {
    // A context that ran out of work counts as stopped, and poll would then return at once;
    // restart lets settle be called again and again.
    context.restart();
    context.poll();
  }

  asio::io_context context;
  asio::cancellation_signal signal;
  Ended ended = Ended::running;
};

TEST_F(Async, EventKeepsANotifyForTheNextWait) {
  AsyncEvent event(context.get_executor());
  // No one waits yet, so the event has to remember this notice; if it were lost, ended would stay
  // at running.
  event.notify();
  spawn(context, event.wait(), signal, ended);
  settle();
  EXPECT_EQ(ended, Ended::returned);
}

TEST_F(Async, EventWakesEveryWaiter) {
  AsyncEvent event(context.get_executor());
  asio::cancellation_signal other_signal;
  Ended other = Ended::running;
  spawn(context, event.wait(), signal, ended);
  spawn(context, event.wait(), other_signal, other);
  // Parks both coroutines first, so that the notify meets two suspended waiters and is not merely
  // kept for a later wait.
  settle();
  EXPECT_EQ(ended, Ended::running);
  event.notify();
  settle();
  EXPECT_EQ(ended, Ended::returned);
  EXPECT_EQ(other, Ended::returned);
}

TEST_F(Async, CancelledWaitThrowsUnlessNotifiedFirst) {
  AsyncEvent event(context.get_executor());
  spawn(context, event.wait(), signal, ended);
  settle();
  // Terminal is the cancellation type that a spawned coroutine accepts by default.
  signal.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(ended, Ended::cancelled);

  // Notified, then cancelled before it resumed: the notice wins, as a lock hand-over must.
  spawn(context, event.wait(), signal, ended);
  settle();
  event.notify();
  signal.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(ended, Ended::returned);
}

TEST_F(Async, WaitUntilReturnsAtTheDeadline) {
  AsyncEvent event(context.get_executor());
  spawn(context, event.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
        signal, ended);
  // Nobody notifies the event, so only the timer can end this wait. Reaching the deadline counts
  // as a normal return, not as a cancellation.
  test::run_until(context, [&] { return ended != Ended::running; });
  EXPECT_EQ(ended, Ended::returned);
}

// Records its id once it owns the mutex and releases it when the guard leaves scope, so order
// lists the successful acquisitions.
asio::awaitable<void> hold(AsyncMutex& mutex, std::vector<int>& order, int id) {
  const auto guard = co_await mutex.scoped();
  order.push_back(id);
}

TEST_F(Async, MutexServesWaitersInOrderAndSkipsOnesThatWereCancelled) {
  AsyncMutex mutex(context.get_executor());
  // The test holds the lock itself, which makes all three coroutines queue up in id order.
  ASSERT_TRUE(mutex.try_lock());
  std::vector<int> order;
  asio::cancellation_signal signals[3];
  Ended ends[3];
  for (int id = 0; id < 3; ++id)
    spawn(context, hold(mutex, order, id), signals[id], ends[id]);
  settle();
  signals[1].emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(ends[1], Ended::cancelled);
  // One unlock starts the whole chain: 0 gets the lock, and its release passes over the cancelled
  // 1 to reach 2.
  mutex.unlock();
  settle();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_TRUE(mutex.try_lock());  // released by the last holder
}

asio::awaitable<void> sleep(asio::io_context& context, std::chrono::milliseconds duration) {
  SteadyTimer timer(context, duration);
  co_await timer.async_wait();
}

TEST_F(Async, TaskGroupJoinReturnsOnceEveryTaskHasEnded) {
  TaskGroup group(context.get_executor());
  group.spawn(sleep(context, std::chrono::milliseconds(1)));
  const TaskHandle forever = group.spawn(sleep(context, std::chrono::hours(1)));
  spawn(context, group.join(), signal, ended);
  // The short task has ended and the one-hour task remains, so join must still be waiting.
  test::run_until(context, [&] { return group.size() == 1; });
  EXPECT_EQ(ended, Ended::running);
  // forever is const, so cancel is called on a copy, which refers to the same task.
  TaskHandle(forever).cancel();
  test::run_until(context, [&] { return ended != Ended::running; });
  EXPECT_EQ(ended, Ended::returned);
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace talviq
