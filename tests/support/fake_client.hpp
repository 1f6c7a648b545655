// An in-memory client connection: scripted incoming messages, recorded outgoing ones.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/async_event.hpp"
#include "daemon/bridge/client_connection.hpp"
#include "tests/support/run_loop.hpp"

namespace talviq::test {

class FakeClient final : public ClientConnection {
 public:
  explicit FakeClient(boost::asio::any_io_executor executor, std::string peer = "127.0.0.1:40000");

  const std::string& peer() const override { return peer_; }
  void send(SharedText text) override;
  boost::asio::awaitable<std::optional<std::string>> receive() override;
  boost::asio::awaitable<bool> read_ahead() override;
  // As the server does: the connection breaks for both sides.
  boost::asio::awaitable<void> close_on_failure() override;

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
  AsyncEvent wake_;
};

}  // namespace talviq::test
