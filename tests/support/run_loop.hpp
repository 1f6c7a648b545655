// Drives an io_context from a test: until a task ends, or until a condition holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace talviq::test {

// Runs the io_context until it has no more work; rethrows what the awaitable threw.
void run_until_done(boost::asio::io_context& context, boost::asio::awaitable<void> task);

// Runs the io_context until the task has finished (other work goes on only meanwhile) and
// returns its result; rethrows what it threw.
template <typename T>
T run_task(boost::asio::io_context& context, boost::asio::awaitable<T> task);

// Runs the io_context until `done` holds; fails the test after `limit`.
void run_until(boost::asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

template <typename T>
T run_task(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    finished = true;
  });
  run_until(context, [&] { return finished; });
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

template <>
void run_task(boost::asio::io_context& context, boost::asio::awaitable<void> task);

}  // namespace talviq::test
