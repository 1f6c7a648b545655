#include "daemon/bridge/ws_connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

namespace talviq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string peer_text(const WsSocket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "?";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Events are small and must not wait for the acknowledgement of the one before.
WsSocket without_delay(WsSocket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  return socket;
}

}  // namespace

WsConnection::WsConnection(WsSocket socket, const WsServerTimings& timings)
    : ws_(without_delay(std::move(socket))),
      peer_(peer_text(beast::get_lowest_layer(ws_).socket())),
      timings_(timings),
      queue_(ws_.get_executor()),
      send_watchdog_(ws_.get_executor()) {
  ws_.text(true);
}

asio::awaitable<std::optional<UpgradeRequest>> WsConnection::read_upgrade() {
  // Read by hand rather than by the accept, so that the origin can be checked first.
  auto& stream = ws_.next_layer();
  stream.expires_after(timings_.handshake_timeout);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser); ec) co_return std::nullopt;
  co_return parser.release();
}

asio::awaitable<void> WsConnection::refuse(const UpgradeRequest& request) {
  auto& stream = ws_.next_layer();
  http::response<http::string_body> refusal{http::status::forbidden, request.version()};
  refusal.set(http::field::content_type, "text/plain");
  refusal.body() = "origin not allowed\n";
  refusal.keep_alive(false);
  refusal.prepare_payload();
  co_await http::async_write(stream, refusal);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<bool> WsConnection::accept(const UpgradeRequest& request) {
  ws_.next_layer().expires_never();
  set_busy(false);
  ws_.read_message_max(timings_.max_message_bytes);
  const auto [ec] = co_await ws_.async_accept(request);
  co_return !ec;
}

void WsConnection::set_busy(bool busy) {
  // Beast's idle timer runs on between reads, and only a read takes in the peer's pong: with
  // no read pending it would ping, hear nothing and drop the client. While busy it pings not
  // at all; the next read arms it afresh.
  const auto idle = busy ? websocket::stream_base::none() : timings_.idle_timeout;
  ws_.set_option(websocket::stream_base::timeout{timings_.handshake_timeout, idle,
                                                 /*keep_alive_pings=*/!busy});
}

asio::awaitable<void> WsConnection::send(SharedText text) {
  if (broken_) throw ConnectionClosed("connection closed");
  std::optional<AsyncMutex::Guard> turn;
  if (queue_.try_lock()) {
    turn.emplace(queue_);  // the usual case: no coroutine frame for the wait
  } else {
    turn.emplace(co_await queue_.scoped());
  }
  if (broken_) throw ConnectionClosed("connection closed");

  // Watched by the send watchdog rather than a timer per send: arming and cancelling a
  // timer costs two system calls on every message.
  write_since_ = std::chrono::steady_clock::now();
  // A caller's cancellation must not cut a frame in half: the write runs to its end or
  // to the send time-out.
  const auto [ec, bytes] = co_await ws_.async_write(
      asio::buffer(*text), asio::bind_cancellation_slot(asio::cancellation_slot(), DefaultToken()));
  write_since_.reset();
  if (ec) {
    abort();
    throw ConnectionClosed(ec.message());
  }
}

asio::awaitable<std::optional<std::string>> WsConnection::receive() {
  buffer_.clear();
  const auto [ec, bytes] = co_await ws_.async_read(buffer_);
  if (ec) {
    if (ec == websocket::error::closed || closing_) co_return std::nullopt;
    abort();
    throw ConnectionClosed(ec.message());
  }
  co_return beast::buffers_to_string(buffer_.data());
}

asio::awaitable<void> WsConnection::close(websocket::close_code code) {
  if (closing_ || broken_) co_return;
  closing_ = true;
  SteadyTimer timer(ws_.get_executor());
  abort_unless_done(timer, timings_.close_timeout);
  co_await ws_.async_close(code);
  timer.cancel();
}

void WsConnection::watch_sends() {
  const auto period =
      std::min<std::chrono::milliseconds>(timings_.send_timeout / 2, std::chrono::seconds(1));
  send_watchdog_.expires_after(period);
  send_watchdog_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->broken_) return;
    if (self->write_since_ &&
        std::chrono::steady_clock::now() - *self->write_since_ >= self->timings_.send_timeout) {
      self->abort();
      return;
    }
    self->watch_sends();
  });
}

// Made outside the coroutines on purpose: g++ 12 mishandles lambda captures created in a
// coroutine body.
void WsConnection::abort_unless_done(SteadyTimer& timer, std::chrono::milliseconds limit) {
  timer.expires_after(limit);
  timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->abort();
  });
}

void WsConnection::abort() {
  broken_ = true;
  send_watchdog_.cancel();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace talviq
