// One WebSocket client connection, from its opening handshake to its close. Beast stays in
// this file pair and the server's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/async_event.hpp"
#include "daemon/bridge/client_connection.hpp"
#include "daemon/bridge/send_gate.hpp"
#include "daemon/bridge/ws_server.hpp"

namespace talviq {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// The bytes of all connections' half-read messages, against one limit.
struct UnfinishedBytes {
  std::size_t limit;
  std::size_t held = 0;
};

class WsConnection final : public ClientConnection,
                           public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(WsSocket socket, const WsServerTimings& timings,
               std::shared_ptr<UnfinishedBytes> unfinished);
  ~WsConnection() override;

  const std::string& peer() const override { return peer_; }
  // Writes the message at once when nothing is ahead of it, else queues it for the one
  // writer. A client whose queue outgrows its bound is cut off.
  void send(SharedText text) override;
  boost::asio::awaitable<std::optional<std::string>> receive() override;
  boost::asio::awaitable<bool> read_ahead() override;
  void set_busy(bool busy) override;
  boost::asio::awaitable<void> close_on_failure() override;

  // The opening handshake, in its steps: the client's upgrade request (nothing when it does
  // not come within the handshake time-out), then either a refusal or the accept.
  boost::asio::awaitable<std::optional<UpgradeRequest>> read_upgrade();
  boost::asio::awaitable<void> refuse(const UpgradeRequest& request,
                                      boost::beast::http::status status, std::string body);
  boost::asio::awaitable<bool> accept(const UpgradeRequest& request);

  // Close handshake after what was queued has gone out, cut short after the close time-out.
  boost::asio::awaitable<void> close(boost::beast::websocket::close_code code);

  // Cuts off a client whose send has not completed within the send time-out. Runs until
  // the connection is torn down or goes away.
  void watch_sends();

  // Tears the connection down at once; sends and receives fail from then on.
  void abort();
  bool aborted() const { return broken_; }

 private:
  using Stream = boost::beast::websocket::stream<SendGate>;

  boost::asio::awaitable<void> write_queued(std::shared_ptr<WsConnection> self);
  void cut_off(const char* why, boost::beast::websocket::close_code code);
  void refuse_undefined_close_codes();

  // Reads the message under way on until it is whole or `budget` bytes of it are in; false
  // once the connection has ended (closed_ or failure_ say how).
  boost::asio::awaitable<bool> take_in(std::size_t budget);

  void hold_unfinished(std::size_t bytes);
  void release_unfinished();
  void abort_unless_done(SteadyTimer& timer, std::chrono::milliseconds limit);

  Stream ws_;
  std::string peer_;
  const WsServerTimings timings_;
  std::shared_ptr<UnfinishedBytes> unfinished_;
  std::size_t unfinished_held_ = 0;  // this connection's share of it
  std::deque<SharedText> queue_;     // sends not yet handed to the socket, in order
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  AsyncEvent written_;  // the writer has emptied the queue or stopped
  SteadyTimer send_watchdog_;
  boost::beast::flat_buffer buffer_;  // the message under way
  bool message_open_ = false;         // buffer_ holds the start of a message not yet given out
  bool message_whole_ = false;
  bool closed_ = false;  // the client closed, or was cut off with a close
  std::string failure_;  // why the connection broke
  bool closing_ = false;
  bool broken_ = false;
};

}  // namespace talviq
