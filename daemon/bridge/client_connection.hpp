// What the hub needs of one WebSocket client connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace talviq {

// The connection broke or was closed; sends and receives on it fail from then on.
class ConnectionClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SharedText = std::shared_ptr<const std::string>;

class ClientConnection {
 public:
  virtual ~ClientConnection() = default;

  // The peer's address and port, as written in the connection log lines.
  virtual const std::string& peer() const = 0;

  // Hands the text message on and returns at once: written to the transport now, or queued
  // behind what is waiting. Messages go out in the order they were sent. Throws
  // ConnectionClosed.
  virtual void send(SharedText text) = 0;

  // The client's next message; nothing once the connection has closed normally.
  // Throws ConnectionClosed when the connection broke.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;

  // While the client's previous command runs: takes in the start of its next message, at most
  // a small budget of bytes, and returns true once the message is whole or the budget is
  // spent (the rest then waits in the transport, which holds the client back), false once the
  // connection has ended. receive() then gives the message. So a client holds little more
  // than one message, however much it sends.
  virtual boost::asio::awaitable<bool> read_ahead() = 0;

  // While the client's next message waits for its previous command to end, nothing is read
  // from it, so meanwhile it must not count as idle: that is the daemon's silence, not its.
  virtual void set_busy(bool busy) { (void)busy; }

  // Ends the connection because serving the client failed: it hears of an internal error, and
  // a receive that is waiting returns.
  virtual boost::asio::awaitable<void> close_on_failure() = 0;
};

}  // namespace talviq
