#include "core/task_group.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace talviq {

namespace asio = boost::asio;

void TaskHandle::cancel() {
  if (running()) state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskHandle::join() const {
  const auto state = state_;  // the handle may be reset while we wait
  while (state && !state->done)
    co_await state->ended.wait();
}

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), idle_(executor_) {}

TaskGroup::~TaskGroup() {
  *alive_ = false;
  cancel_all();
}

namespace {

void log_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (!is_cancellation(e)) spdlog::debug("task ended with: {}", e.what());
  }
}

}  // namespace

TaskHandle TaskGroup::spawn(asio::awaitable<void> task) {
  auto state = std::make_shared<TaskHandle::State>(executor_);
  const auto position = tasks_.insert(tasks_.end(), state);
  // Touches the group only through `alive`: a task may end after its group is gone.
  auto on_end = [this, executor = executor_, alive = alive_, state,
                 position](std::exception_ptr failure) {
    state->done = true;
    state->ended.notify();

    if (failure) log_failure(failure);
    // A cancellation emitted just before the task ended on its own is still queued and
    // refers to the state's signal: let go of the state only after it.
    asio::post(executor, [this, alive, state, position] {
      if (!*alive) return;
      tasks_.erase(position);
      if (tasks_.empty()) idle_.notify();
    });
  };
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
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
  while (!tasks_.empty())
    co_await idle_.wait();
}

}  // namespace talviq
