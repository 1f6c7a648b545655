#include "daemon/bridge/ws_server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <list>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/task_group.hpp"

namespace talviq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class BeastConnection final : public ClientConnection,
                              public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection(websocket::stream<beast::tcp_stream> ws, std::string peer,
                  const WsServerTimings& timings)
      : ws_(std::move(ws)),
        peer_(std::move(peer)),
        timings_(timings),
        queue_(ws_.get_executor()),
        send_watchdog_(ws_.get_executor()) {
    ws_.text(true);
  }

  const std::string& peer() const override { return peer_; }

  asio::awaitable<void> send(SharedText text) override {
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
        asio::buffer(*text), asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
    write_since_.reset();
    if (ec) {
      abort();
      throw ConnectionClosed(ec.message());
    }
  }

  asio::awaitable<std::optional<std::string>> receive() override {
    buffer_.clear();
    const auto [ec, bytes] = co_await ws_.async_read(buffer_, use_tuple);
    if (ec) {
      if (ec == websocket::error::closed || closing_) co_return std::nullopt;
      abort();
      throw ConnectionClosed(ec.message());
    }
    co_return beast::buffers_to_string(buffer_.data());
  }

  // Close handshake, cut short after the close time-out.
  asio::awaitable<void> close(websocket::close_code code) {
    if (closing_ || broken_) co_return;
    closing_ = true;
    asio::steady_timer timer(ws_.get_executor());
    abort_unless_done(timer, timings_.close_timeout);
    co_await ws_.async_close(code, use_tuple);
    timer.cancel();
  }

  // Cuts off a client whose send has not completed within the send time-out. Runs until
  // the connection is torn down or goes away.
  void watch_sends() {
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

  // Tears the connection down unless the timer is cancelled first. Made outside the
  // coroutines on purpose: g++ 12 mishandles lambda captures created in a coroutine body.
  void abort_unless_done(asio::steady_timer& timer, std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->abort();
    });
  }

  void abort() {
    broken_ = true;
    send_watchdog_.cancel();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  std::string peer_;
  const WsServerTimings timings_;
  AsyncMutex queue_;  // sends leave in the order they were started
  asio::steady_timer send_watchdog_;
  std::optional<std::chrono::steady_clock::time_point> write_since_;
  beast::flat_buffer buffer_;
  bool closing_ = false;
  bool broken_ = false;
};

// Keeps the connection alive until its close handshake is over, also when its session has
// ended meanwhile.
asio::awaitable<void> close_owned(std::shared_ptr<BeastConnection> connection,
                                  websocket::close_code code) {
  co_await connection->close(code);
}

std::string peer_text(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "?";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

struct WsServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, OriginPolicy o, Handler h, WsServerTimings t)
      : executor(std::move(ex)),
        acceptor(executor),
        origins(std::move(o)),
        handler(std::move(h)),
        timings(t),
        sessions(executor) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  OriginPolicy origins;
  Handler handler;
  WsServerTimings timings;
  std::vector<std::weak_ptr<BeastConnection>> connections;
  // Sockets still in their opening handshake; close() cuts them off.
  std::list<tcp::socket*> handshaking;
  bool closing = false;
  TaskGroup sessions;  // one task per connection, from accept to the end of its handler

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!closing) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (closing || ec == asio::error::operation_aborted) break;
      if (ec) {
        // Out of file descriptors, say: wait a little instead of spinning.
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      spawn_session(std::move(socket));
    }
  }

  void spawn_session(tcp::socket socket) { sessions.spawn(session(std::move(socket))); }

  // Reads the upgrade request itself so that the origin can be checked before accepting.
  asio::awaitable<void> session(tcp::socket socket) {
    auto self = shared_from_this();
    std::string peer = peer_text(socket);
    // Events are small and must not wait for the acknowledgement of the one before.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    const auto registration = handshaking.insert(handshaking.end(), &stream.socket());
    struct Unregister {
      std::list<tcp::socket*>& list;
      std::list<tcp::socket*>::iterator it;
      bool done = false;
      void release() {
        if (!std::exchange(done, true)) list.erase(it);
      }
      ~Unregister() { release(); }
    } unregister{handshaking, registration};
    stream.expires_after(timings.handshake_timeout);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple); ec) co_return;
    auto request = parser.release();

    const auto origin_field = request.find(http::field::origin);
    const auto origin = origin_field == request.end()
                            ? std::nullopt
                            : std::optional<std::string_view>(origin_field->value());
    if (!origins.allows(origin)) {
      spdlog::warn("WS origin refused: {}", origin->substr(0, 200));
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.set(http::field::content_type, "text/plain");
      refusal.body() = "origin not allowed\n";
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(stream, refusal, use_tuple);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }

    stream.expires_never();
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    *registration = &beast::get_lowest_layer(ws).socket();
    ws.set_option(websocket::stream_base::timeout{timings.handshake_timeout, timings.idle_timeout,
                                                  /*keep_alive_pings=*/true});
    ws.read_message_max(timings.max_message_bytes);
    if (auto [ec] = co_await ws.async_accept(request, use_tuple); ec || closing) co_return;

    unregister.release();
    auto connection = std::make_shared<BeastConnection>(std::move(ws), std::move(peer), timings);
    connection->watch_sends();
    std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
    connections.push_back(connection);

    bool failed = false;
    try {
      co_await handler(connection);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // cut off by close()
      failed = true;
      spdlog::warn("WS client {} dropped: {}", connection->peer(), e.what());
    } catch (const std::exception& e) {
      failed = true;
      spdlog::warn("WS client {} dropped: {}", connection->peer(), e.what());
    }
    if (failed) co_await connection->close(websocket::close_code::internal_error);
  }
};

WsServer::WsServer(asio::any_io_executor executor, OriginPolicy origins, Handler handler,
                   WsServerTimings timings)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(origins), std::move(handler),
                                   timings)) {}

WsServer::~WsServer() {
  impl_->closing = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

void WsServer::listen(const std::string& host, std::uint16_t port) {
  const auto address = asio::ip::make_address(host);
  const tcp::endpoint endpoint(address, port);
  beast::error_code ec;
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw std::runtime_error("cannot listen on ws://" + host + ":" + std::to_string(port) + ": " +
                             ec.message());
  }
}

std::uint16_t WsServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void WsServer::start() {
  auto impl = impl_;
  asio::co_spawn(impl->executor, impl->accept_loop(), [impl](std::exception_ptr) {});
}

asio::awaitable<void> WsServer::close() {
  using namespace asio::experimental::awaitable_operators;
  auto impl = impl_;
  impl->closing = true;
  beast::error_code ignored;
  impl->acceptor.close(ignored);
  for (tcp::socket* socket : impl->handshaking)
    socket->close(ignored);
  for (const auto& weak : impl->connections) {
    if (auto connection = weak.lock()) {
      impl->sessions.spawn(close_owned(connection, websocket::close_code::going_away));
    }
  }
  // A handler in the middle of a long command (a 30 s pairing scan, say) gets the close
  // time-out to finish; then it is cancelled, so that a shut-down never hangs on a client.
  asio::steady_timer grace(impl->executor, impl->timings.close_timeout);
  co_await (impl->sessions.join() || grace.async_wait(use_tuple));
  impl->sessions.cancel_all();
  co_await impl->sessions.join();
}

}  // namespace talviq
