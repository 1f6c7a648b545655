// A condition variable for tasks on one loop: waiters suspend until notify(), then look at
// their own condition again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "core/async.hpp"

namespace talviq {

class AsyncEvent {
 public:
  explicit AsyncEvent(const boost::asio::any_io_executor& executor);

  // Suspends until the next notify(). A notify() while nobody waits is kept for the next
  // wait, which then returns at once. Throws operation_aborted when the waiting task is
  // cancelled, unless it was notified meanwhile: a hand-over (say, of a lock) is never lost.
  boost::asio::awaitable<void> wait();
  // The same, but returns at the deadline too. For an event with a single waiter.
  boost::asio::awaitable<void> wait_until(Clock::time_point deadline);

  // Wakes every task waiting now.
  void notify();

 private:
  boost::asio::awaitable<void> wait_for_timer();

  SteadyTimer timer_;
  std::uint64_t notifications_ = 0;
  bool pending_ = false;
};

}  // namespace talviq
