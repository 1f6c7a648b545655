/*
 * Parks tasks on a timer that normally never expires and wakes them by cancelling it. A cancelled
 * task ends that wait in the same way, so the notification count tells the two apart, while
 * pending_ carries a notify() over to a later wait.
 */
#include "core/async_event.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

namespace talviq {

namespace asio = boost::asio;
using TimePoint = Clock::time_point;

AsyncEvent::AsyncEvent(const asio::any_io_executor& executor)
    : timer_(executor, TimePoint::max()) {}

void AsyncEvent::notify() {
  ++notifications_;
  pending_ = true;
  timer_.cancel();
}

asio::awaitable<void> AsyncEvent::wait() {
  // Changing the expiry would cancel the other waiters: only a deadline wait leaves it set.
  if (timer_.expiry() != TimePoint::max()) timer_.expires_at(TimePoint::max());
  co_await wait_for_timer();
}

asio::awaitable<void> AsyncEvent::wait_until(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  co_await wait_for_timer();
}

asio::awaitable<void> AsyncEvent::wait_for_timer() {
  if (std::exchange(pending_, false)) co_return;
  const std::uint64_t seen = notifications_;
  co_await timer_.async_wait();
  // The notify() that woke this task set the flag too; left set, it would end the next wait at
  // once.
  pending_ = false;
  if (notifications_ != seen) co_return;
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) throw_cancelled();
}

}  // namespace talviq
