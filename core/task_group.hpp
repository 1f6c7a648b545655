// Tasks on the daemon loop with an owner: each can be cancelled, and the owner can wait for
// all of them before it goes away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <list>
#include <memory>

#include "core/async_event.hpp"

namespace talviq {

class TaskGroup;

// Refers to one task of a group; empty by default.
class TaskHandle {
 public:
  TaskHandle() = default;
  bool running() const { return state_ && !state_->done; }
  // Terminal cancellation: the task ends at its next wait.
  void cancel();
  // Returns once this task has ended (at once for an empty handle), whatever else its group
  // still runs.
  boost::asio::awaitable<void> join() const;

 private:
  friend class TaskGroup;
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : ended(executor) {}
    boost::asio::cancellation_signal signal;
    bool done = false;
    AsyncEvent ended;
  };

  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on the loop; a failure it ends with is logged at DEBUG.
  TaskHandle spawn(boost::asio::awaitable<void> task);
  void cancel_all();
  // Returns once no task of the group is running.
  boost::asio::awaitable<void> join();
  std::size_t size() const { return tasks_.size(); }
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::list<std::shared_ptr<TaskHandle::State>> tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  AsyncEvent idle_;  // told when the last task has left
};

}  // namespace talviq
