/*
 * Runs coroutines on one executor and keeps a list of those not yet finished. Each task shares a
 * state with its TaskHandle: the signal carries a cancel in, and the completion handler sets done
 * and takes the task off the list. The idle timer is set never to expire; cancelling it when the
 * list empties is what wakes join.
 */
#include "daemon/task_group.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talviq {

namespace asio = boost::asio;

void TaskHandle::cancel() {
  if (running()) state_->signal.emit(asio::cancellation_type::terminal);
}

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), idle_(executor_, asio::steady_timer::time_point::max()) {}

TaskGroup::~TaskGroup() {
  *alive_ = false;
  cancel_all();
}

TaskHandle TaskGroup::spawn(asio::awaitable<void> task) {
  auto state = std::make_shared<TaskHandle::State>();
  const auto position = tasks_.insert(tasks_.end(), state);
  asio::co_spawn(
      executor_, std::move(task),
      asio::bind_cancellation_slot(state->signal.slot(), [this, alive = alive_, state,
                                                          position](std::exception_ptr failure) {
        state->done = true;
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            spdlog::debug("task ended with: {}", e.what());
          }
        }
        // This handler may run after the group is destroyed; its own copy of the flag keeps it off
        // the members then.
        if (!*alive) return;
        tasks_.erase(position);
        if (tasks_.empty()) idle_.cancel();
      }));
  return TaskHandle(std::move(state));
}

void TaskGroup::cancel_all() {
  // Copies: a cancelled task may finish, and leave the list, right inside emit().
  const auto tasks = tasks_;
  for (const auto& state : tasks) {
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  }
}

asio::awaitable<void> TaskGroup::join() {
  while (!tasks_.empty()) {
    idle_.expires_at(asio::steady_timer::time_point::max());
    // The cancelled wait ends with an error code, which as_tuple returns instead of throwing. The
    // loop then checks again, as a new task may have been spawned.
    co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace talviq
