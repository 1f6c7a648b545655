// An in-memory client connection: scripted incoming messages, recorded outgoing ones.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/client_connection.hpp"

namespace talviq::test {

class FakeClient final : public ClientConnection {
 public:
  explicit FakeClient(boost::asio::any_io_executor executor, std::string peer = "127.0.0.1:40000");

  const std::string& peer() const override { return peer_; }
  boost::asio::awaitable<void> send(SharedText text) override;
  boost::asio::awaitable<std::optional<std::string>> receive() override;

  // Queues a message from the client.
  void push(std::string message);
  // The client closes normally once the queued messages have been read.
  void close();
  // The connection breaks: sends and receives fail from now on.
  void break_connection();

  std::vector<std::string> sent;
  // When set, every message sent to any client that shares it, as "peer text", in order.
  std::vector<std::string>* journal = nullptr;

 private:
  std::string peer_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  bool broken_ = false;
  boost::asio::steady_timer wake_;
};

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
