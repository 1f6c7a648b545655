/*
 * Spawns a coroutine on the test's io_context, runs the loop on the calling thread and rethrows
 * there what the coroutine threw.
 */
#include "tests/support/run_loop.hpp"

#include <gtest/gtest.h>

namespace talviq::test {

namespace asio = boost::asio;

void run_until_done(asio::io_context& context, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
  context.run();
  // Running out of work leaves the context stopped; without this a later run would return at once.
  context.restart();
  if (failure) std::rethrow_exception(failure);
}

void run_until(asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  context.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out after " << limit.count() << " ms";
      return;
    }
    // Waits at most 10 ms for a handler, so the condition and the deadline are checked even while
    // nothing is ready.
    context.run_one_for(std::chrono::milliseconds(10));
  }
}

template <>
void run_task(asio::io_context& context, asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  run_until(context, [&] { return finished; });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace talviq::test
