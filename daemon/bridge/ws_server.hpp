// The WebSocket server (RFC 6455) of the bridge. Beast stays inside ws_server.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/bridge/client_connection.hpp"
#include "daemon/bridge/origin_policy.hpp"

namespace talviq {

struct WsServerTimings {
  // A browser sends its upgrade request at once; a connection that has not within this is
  // closed, so that silent connections cannot hold descriptors.
  std::chrono::milliseconds handshake_timeout{5'000};
  // Connections in their opening handshake at once; beyond it the oldest is closed.
  std::size_t max_handshakes = 64;
  // Without traffic from the peer for half of this, a ping goes out; without any for the
  // whole of it, the connection is dropped. Finds dead peers within a minute.
  std::chrono::milliseconds idle_timeout{40'000};
  // A client that takes no data for this long is cut off instead of holding up broadcasts.
  std::chrono::milliseconds send_timeout{5'000};
  std::chrono::milliseconds close_timeout{2'000};
  // Far above any command (the longest is well under 1 KiB): a larger message ends the
  // connection.
  std::size_t max_message_bytes = 64 * 1024;
  // What is read of a client's next message while its previous command runs.
  std::size_t max_read_ahead_bytes = 4 * 1024;
  // What a client may have waiting beyond its socket; one that falls further behind is cut
  // off, so that a stalled client costs little memory and never holds up the others.
  std::size_t max_backlog_messages = 1'000;
  std::size_t max_backlog_bytes = 256 * 1024;
  // Clients at once, well above what a gym needs; a handshake beyond it is refused with 503.
  std::size_t max_clients = 128;
  // All clients' unfinished messages together, so that many half-sent messages cannot
  // exhaust memory.
  std::size_t max_unfinished_bytes = 4 << 20;
};

class WsServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<ClientConnection>)>;

  WsServer(boost::asio::any_io_executor executor, OriginPolicy origins, Handler handler,
           WsServerTimings timings = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Binds and listens (port 0: any free port). Throws std::runtime_error naming the address.
  void listen(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;
  // The bytes of half-read messages that all clients hold now.
  std::size_t unfinished_bytes() const;

  // Accepts connections on the executor until close().
  void start();

  // Stops accepting, closes every connection with "going away" and returns once every
  // handler has ended.
  boost::asio::awaitable<void> close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace talviq
