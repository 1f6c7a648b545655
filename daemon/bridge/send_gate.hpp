// The transport under a WebSocket stream, with one way in for writes. An event is written to
// the socket at once, from the call that broadcasts it, without Beast (see try_write); Beast
// writes the rest: queued messages, pongs, closes. A frame that the socket took only in part
// must be finished before any other frame starts, so Beast's writes pass through here and wait
// for such a tail.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"

namespace talviq {

using WsExecutor = DefaultToken::executor_with_default<boost::asio::any_io_executor>;
using WsSocket = boost::asio::ip::tcp::socket::rebind_executor<WsExecutor>::other;
using WsTcpStream = boost::beast::tcp_stream::rebind_executor<WsExecutor>::other;
using SharedText = std::shared_ptr<const std::string>;

class SendGate {
 public:
  using executor_type = WsTcpStream::executor_type;

  explicit SendGate(WsSocket socket) : inner_(std::move(socket)) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  WsTcpStream& next_layer() noexcept { return inner_; }
  const WsTcpStream& next_layer() const noexcept { return inner_; }

  enum class Written { whole, in_part, not_now, failed };

  // Writes one whole unmasked text frame without waiting: one system call, nothing queued and
  // nothing posted to the loop. in_part: the socket took the beginning, and the rest follows
  // in the background, ahead of any other write; `owner` lives until then. not_now: nothing was
  // written, because another write is under way or the socket takes nothing now.
  Written try_write_text(SharedText payload, std::shared_ptr<void> owner);

  // Whether a write has been under way since when: a tail of ours or one of Beast's.
  std::optional<Clock::time_point> writing_since() const { return writing_since_; }
  bool idle() const { return !writing_since_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteSome<ConstBuffers>{*this, buffers}, token, inner_);
  }

 private:
  template <class ConstBuffers>
  struct WriteSome {
    SendGate& gate;
    ConstBuffers buffers;

    template <class Self>
    void operator()(Self& self) {
      if (gate.tail_) {  // resumed by finish_tail() once the tail has gone
        gate.waiting_ = std::make_unique<Waiting<Self>>(std::move(self));
        return;
      }
      gate.writing_since_ = Clock::now();
      const ConstBuffers pending = buffers;  // `self` and the buffers in it move on below
      gate.inner_.async_write_some(pending, std::move(self));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t bytes) {
      gate.writing_since_.reset();
      self.complete(ec, bytes);
    }
  };

  // Beast writes one thing at a time, so at most one write waits behind a tail.
  struct Resumable {
    virtual ~Resumable() = default;
    virtual void resume() = 0;
  };
  template <class Self>
  struct Waiting final : Resumable {
    explicit Waiting(Self&& op) : self(std::move(op)) {}
    void resume() override { self(); }
    Self self;
  };

  struct Tail {
    unsigned char header[10];
    std::size_t header_size;
    SharedText payload;
    std::size_t sent;  // of header and payload together
  };

  void write_tail(std::shared_ptr<void> owner);
  void finish_tail(boost::system::error_code ec);

  WsTcpStream inner_;
  std::optional<Clock::time_point> writing_since_;
  std::optional<Tail> tail_;
  std::unique_ptr<Resumable> waiting_;
};

// Beast ends a WebSocket connection through these.
void teardown(boost::beast::role_type role, SendGate& gate, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, SendGate& gate, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, gate.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

}  // namespace talviq
