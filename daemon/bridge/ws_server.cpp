#include "daemon/bridge/ws_server.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <list>
#include <vector>

#include "core/scope_exit.hpp"
#include "core/task_group.hpp"
#include "core/text_util.hpp"
#include "daemon/bridge/listen.hpp"
#include "daemon/bridge/ws_connection.hpp"

namespace talviq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

using Acceptor = asio::ip::tcp::acceptor::rebind_executor<WsExecutor>::other;

std::optional<std::string_view> origin_of(const UpgradeRequest& request) {
  const auto field = request.find(http::field::origin);
  if (field == request.end()) return std::nullopt;
  return field->value();
}

// Keeps the connection alive until its close handshake is over, also when its session has
// ended meanwhile.
asio::awaitable<void> close_owned(std::shared_ptr<WsConnection> connection,
                                  websocket::close_code code) {
  co_await connection->close(code);
}

}  // namespace

struct WsServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, OriginPolicy o, Handler h, WsServerTimings t)
      : executor(std::move(ex)),
        acceptor(executor),
        origins(std::move(o)),
        handler(std::move(h)),
        timings(t),
        unfinished(std::make_shared<UnfinishedBytes>(UnfinishedBytes{t.max_unfinished_bytes})),
        sessions(executor) {}

  asio::any_io_executor executor;
  Acceptor acceptor;
  OriginPolicy origins;
  Handler handler;
  WsServerTimings timings;
  std::shared_ptr<UnfinishedBytes> unfinished;
  std::vector<std::weak_ptr<WsConnection>> connections;
  std::size_t serving = 0;  // connections past their handshake whose handler runs
  // Connections still in their opening handshake; close() cuts them off.
  std::list<WsConnection*> handshaking;
  bool closing = false;
  // The accept loop, and one task per connection from accept to the end of its handler.
  TaskGroup sessions;

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    try {
      while (!closing) {
        auto [ec, socket] = co_await acceptor.async_accept();
        if (closing || is_cancellation(ec)) break;
        if (ec) {
          // Out of file descriptors, say: wait a little instead of spinning.
          SteadyTimer pause(executor, std::chrono::milliseconds(100));
          co_await pause.async_wait();
          continue;
        }
        sessions.spawn(session(std::move(socket)));
      }
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      spdlog::error("WS server stopped accepting clients: {}", e.what());
    }
  }

  asio::awaitable<void> session(WsSocket socket) {
    auto self = shared_from_this();
    auto connection = std::make_shared<WsConnection>(std::move(socket), timings, unfinished);
    close_oldest_handshake_if_full();
    const auto handshake = handshaking.insert(handshaking.end(), connection.get());
    ScopeExit handshake_over([&] { handshaking.erase(handshake); });

    const auto request = co_await connection->read_upgrade();
    if (!request) co_return;
    if (const auto origin = origin_of(*request); !origins.allows(origin)) {
      spdlog::warn("WS origin refused: {}", clip_for_log(*origin));
      co_await connection->refuse(*request, http::status::forbidden, "origin not allowed\n");
      co_return;
    }
    if (serving >= timings.max_clients) {
      // No peer in the line: a burst of refusals is then one line with a count.
      spdlog::warn("WS client refused: {} clients already", serving);
      co_await connection->refuse(*request, http::status::service_unavailable,
                                  "too many clients\n");
      co_return;
    }
    if (!co_await connection->accept(*request) || closing) co_return;
    handshake_over.run();
    ++serving;
    ScopeExit served([&] { --serving; });

    connection->watch_sends();
    std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
    connections.push_back(connection);
    co_await serve(std::move(connection));
  }

  // Many connections that say nothing: the oldest goes, so that a client that speaks at once
  // still gets in. Each session leaves the list itself; one closed here counts no more.
  void close_oldest_handshake_if_full() {
    const auto open = [](const WsConnection* c) { return !c->aborted(); };
    if (static_cast<std::size_t>(std::count_if(handshaking.begin(), handshaking.end(), open)) <
        timings.max_handshakes) {
      return;
    }
    (*std::find_if(handshaking.begin(), handshaking.end(), open))->abort();
    // The same line each time, which the log folds into one with a count.
    spdlog::warn("WS handshakes: more than {} at once; the oldest are closed",
                 timings.max_handshakes);
  }

  // Runs the handler; one that fails closes its connection as after an internal error.
  asio::awaitable<void> serve(std::shared_ptr<WsConnection> connection) {
    bool failed = false;
    try {
      co_await handler(connection);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;  // cut off by close()
      failed = true;
      spdlog::warn("WS client {} dropped: {}", connection->peer(), clip_for_log(e.what()));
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
  open_acceptor(impl_->acceptor, ListenAddress{"ws", host, port});
}

std::uint16_t WsServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::size_t WsServer::unfinished_bytes() const {
  return impl_->unfinished->held;
}

void WsServer::start() {
  impl_->sessions.spawn(impl_->accept_loop());
}

asio::awaitable<void> WsServer::close() {
  using namespace asio::experimental::awaitable_operators;
  auto impl = impl_;
  impl->closing = true;
  beast::error_code ignored;
  impl->acceptor.close(ignored);
  for (WsConnection* connection : impl->handshaking)
    connection->abort();
  for (const auto& weak : impl->connections) {
    if (auto connection = weak.lock()) {
      impl->sessions.spawn(close_owned(connection, websocket::close_code::going_away));
    }
  }
  // A handler in the middle of a long command (a 30 s pairing scan, say) gets the close
  // time-out to finish; then it is cancelled, so that a shut-down never hangs on a client.
  SteadyTimer grace(impl->executor, impl->timings.close_timeout);
  co_await (impl->sessions.join() || grace.async_wait());
  impl->sessions.cancel_all();
  co_await impl->sessions.join();
}

}  // namespace talviq
