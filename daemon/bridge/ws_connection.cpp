#include "daemon/bridge/ws_connection.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <limits>

namespace talviq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A read takes at most this much of a message at a time, so that a large message is counted
// against the shared limit as it arrives.
constexpr std::size_t kReadChunk = 16 * 1024;
// A read buffer that grew past this for one large message is given back afterwards.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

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

// Keeps the connection alive until its close handshake is over.
asio::awaitable<void> close_owned(std::shared_ptr<WsConnection> connection,
                                  websocket::close_code code) {
  co_await connection->close(code);
}

}  // namespace

WsConnection::WsConnection(WsSocket socket, const WsServerTimings& timings,
                           std::shared_ptr<UnfinishedBytes> unfinished)
    : ws_(without_delay(std::move(socket))),
      peer_(peer_text(beast::get_lowest_layer(ws_).socket())),
      timings_(timings),
      unfinished_(std::move(unfinished)),
      written_(ws_.get_executor()),
      send_watchdog_(ws_.get_executor()) {
  ws_.text(true);
  // One frame a message: a frame written at once by the gate may then follow any of Beast's.
  ws_.auto_fragment(false);
}

WsConnection::~WsConnection() {
  release_unfinished();
}

asio::awaitable<std::optional<UpgradeRequest>> WsConnection::read_upgrade() {
  // Read by hand rather than by the accept, so that the origin can be checked first.
  auto& stream = ws_.next_layer().next_layer();
  stream.expires_after(timings_.handshake_timeout);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser); ec) co_return std::nullopt;
  co_return parser.release();
}

asio::awaitable<void> WsConnection::refuse(const UpgradeRequest& request, http::status status,
                                           std::string body) {
  auto& stream = ws_.next_layer().next_layer();
  http::response<http::string_body> refusal{status, request.version()};
  refusal.set(http::field::content_type, "text/plain");
  refusal.body() = std::move(body);
  refusal.keep_alive(false);
  refusal.prepare_payload();
  co_await http::async_write(stream, refusal);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<bool> WsConnection::accept(const UpgradeRequest& request) {
  ws_.next_layer().next_layer().expires_never();
  set_busy(false);
  ws_.read_message_max(timings_.max_message_bytes);
  refuse_undefined_close_codes();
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

void WsConnection::send(SharedText text) {
  if (broken_ || closing_) throw ConnectionClosed("connection closed");
  // The path of every event: one system call from here, with nothing queued or posted, so
  // that all clients have the event before the next one is read.
  if (!writing_ && ws_.is_open()) {
    switch (ws_.next_layer().try_write_text(text, shared_from_this())) {
      case SendGate::Written::whole:
      case SendGate::Written::in_part:
        return;
      case SendGate::Written::failed:
        abort();
        throw ConnectionClosed("connection broken");
      case SendGate::Written::not_now:
        break;
    }
  }
  if (queue_.size() >= timings_.max_backlog_messages ||
      queued_bytes_ + text->size() > timings_.max_backlog_bytes) {
    cut_off("it takes in too little of what it is sent", websocket::close_code::policy_error);
    throw ConnectionClosed("connection cut off: too far behind");
  }
  queued_bytes_ += text->size();
  queue_.push_back(std::move(text));
  if (!std::exchange(writing_, true)) {
    asio::co_spawn(ws_.get_executor(), write_queued(shared_from_this()), [](std::exception_ptr) {});
  }
}

// The one writer: sends the queue in order until it is empty or the connection breaks.
// `self` keeps the connection alive while the writer runs.
asio::awaitable<void> WsConnection::write_queued(
    [[maybe_unused]] std::shared_ptr<WsConnection> self) {
  while (!queue_.empty() && !broken_) {
    const SharedText text = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= text->size();
    const auto [ec, bytes] = co_await ws_.async_write(asio::buffer(*text));
    if (ec) abort();
  }
  writing_ = false;
  written_.notify();
}

void WsConnection::cut_off(const char* why, websocket::close_code code) {
  spdlog::warn("WS client {} cut off: {} ({} messages, {} bytes waiting)", peer_, why,
               queue_.size(), queued_bytes_);
  queue_.clear();  // its memory goes now, not when the client catches up
  queued_bytes_ = 0;
  asio::co_spawn(ws_.get_executor(), close_owned(shared_from_this(), code),
                 [](std::exception_ptr) {});
}

asio::awaitable<std::optional<std::string>> WsConnection::receive() {
  const bool whole = co_await take_in(std::numeric_limits<std::size_t>::max());
  if (!whole) {
    if (!closed_) throw ConnectionClosed(failure_);
    co_return std::nullopt;
  }
  message_open_ = false;
  co_return beast::buffers_to_string(buffer_.data());
}

asio::awaitable<bool> WsConnection::read_ahead() {
  const bool in = co_await take_in(timings_.max_read_ahead_bytes);
  co_return in;
}

asio::awaitable<bool> WsConnection::take_in(std::size_t budget) {
  if (closed_ || !failure_.empty()) co_return false;
  if (!message_open_) {
    buffer_.clear();
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    message_open_ = true;
    message_whole_ = false;
  }
  while (!message_whole_) {
    if (buffer_.size() >= budget) co_return true;
    const auto [ec, bytes] =
        co_await ws_.async_read_some(buffer_, std::min(kReadChunk, budget - buffer_.size()));
    if (ec) {
      release_unfinished();
      if (ec == websocket::error::closed || closing_) {
        closed_ = true;
      } else {
        failure_ = ec.message();
        abort();
      }
      co_return false;
    }
    hold_unfinished(bytes);
    if (unfinished_->held > unfinished_->limit) {
      release_unfinished();
      cut_off("the unfinished messages of all clients are too large",
              websocket::close_code::try_again_later);
      closed_ = true;
      co_return false;
    }
    message_whole_ = ws_.is_message_done();
  }
  release_unfinished();
  co_return true;
}

void WsConnection::hold_unfinished(std::size_t bytes) {
  unfinished_held_ += bytes;
  unfinished_->held += bytes;
}

void WsConnection::release_unfinished() {
  unfinished_->held -= unfinished_held_;
  unfinished_held_ = 0;
}

// Close codes end at 4999, but Beast takes larger ones as valid and would echo them: such a
// close is a protocol error, answered as one. Made outside the coroutines on purpose.
void WsConnection::refuse_undefined_close_codes() {
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close || ws_.reason().code < 5000) return;
    if (ws_.next_layer().idle()) {  // no frame is half sent: there is room for the answer
      constexpr char kProtocolError[] = {'\x88', '\x02', '\x03', '\xea'};  // close, 1002
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().write_some(
          asio::buffer(kProtocolError, sizeof kProtocolError), ignored);
    }
    abort();
  });
}

asio::awaitable<void> WsConnection::close_on_failure() {
  co_await close(websocket::close_code::internal_error);
}

asio::awaitable<void> WsConnection::close(websocket::close_code code) {
  if (closing_ || broken_) co_return;
  closing_ = true;
  SteadyTimer timer(ws_.get_executor());
  abort_unless_done(timer, timings_.close_timeout);
  while (writing_)  // what was queued before the close goes first
    co_await written_.wait();
  if (!broken_) co_await ws_.async_close(code);
  timer.cancel();
}

void WsConnection::watch_sends() {
  const auto period = std::clamp<std::chrono::milliseconds>(
      timings_.send_timeout / 2, std::chrono::milliseconds(1), std::chrono::seconds(1));
  // On the clock's whole periods, so that every client's watchdog fires in one wake-up.
  const auto ticks = Clock::now().time_since_epoch() / period + 1;
  send_watchdog_.expires_at(
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(ticks * period)));
  send_watchdog_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->broken_) return;
    // Watched here rather than by a timer per send: arming and cancelling a timer costs two
    // system calls on every message.
    const auto since = self->ws_.next_layer().writing_since();
    if (since && Clock::now() - *since >= self->timings_.send_timeout) {
      spdlog::warn("WS client {} cut off: it took no data for {} ms", self->peer_,
                   self->timings_.send_timeout.count());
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
  queue_.clear();
  queued_bytes_ = 0;
  send_watchdog_.cancel();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace talviq
