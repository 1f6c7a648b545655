/*
 * Sends text frames with one non-blocking system call and leaves what the socket did not take to
 * an asynchronous write. While that remainder is pending, writing_since_ is set and try_write_text
 * turns further frames away, so none lands inside a half-sent one. finish_tail clears this state,
 * then resumes whoever waits.
 */
#include "daemon/bridge/send_gate.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace talviq {

namespace asio = boost::asio;

namespace {

// The header of a final, unmasked text frame, as a server sends it.
std::size_t text_frame_header(std::size_t length, unsigned char (&header)[10]) {
  header[0] = 0x81;
  if (length < 126) {
    header[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length <= 0xffff) {
    // The length follows high byte first: 300 gives 126, 1, 44.
    header[1] = 126;
    header[2] = static_cast<unsigned char>(length >> 8);
    header[3] = static_cast<unsigned char>(length);
    return 4;
  }
  header[1] = 127;
  for (int i = 0; i < 8; ++i)
    header[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
  return 10;
}

}  // namespace

SendGate::Written SendGate::try_write_text(SharedText payload, std::shared_ptr<void> owner) {
  if (writing_since_) return Written::not_now;
  Tail frame{};
  frame.header_size = text_frame_header(payload->size(), frame.header);
  std::array<iovec, 2> parts{
      {{frame.header, frame.header_size}, {const_cast<char*>(payload->data()), payload->size()}}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  // MSG_DONTWAIT keeps a full send buffer from blocking the loop; MSG_NOSIGNAL turns the SIGPIPE
  // of a closed peer into an error.
  const ssize_t sent =
      ::sendmsg(inner_.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    // No byte has gone out here, so after not_now the whole frame can be tried again.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Written::not_now
                                                                     : Written::failed;
  }
  if (static_cast<std::size_t>(sent) == frame.header_size + payload->size()) return Written::whole;
  frame.payload = std::move(payload);
  frame.sent = static_cast<std::size_t>(sent);
  // The pending write points into the header and payload, so both must outlive this call.
  tail_ = std::move(frame);
  write_tail(std::move(owner));
  return Written::in_part;
}

void SendGate::write_tail(std::shared_ptr<void> owner) {
  writing_since_ = Clock::now();
  const Tail& tail = *tail_;
  // With a 4-byte header and 100 bytes sent, the header is done and the payload resumes at byte
  // 96; with 2 sent, half the header and the whole payload remain.
  const std::size_t header_sent = std::min(tail.sent, tail.header_size);
  const std::array<asio::const_buffer, 2> rest{
      asio::buffer(tail.header + header_sent, tail.header_size - header_sent),
      asio::buffer(*tail.payload) + (tail.sent - header_sent)};
  // The owner rides in the handler, so a loop that ends with the write pending frees it.
  asio::async_write(inner_.socket(), rest,
                    [this, owner = std::move(owner)](boost::system::error_code ec, std::size_t) {
                      finish_tail(ec);
                    });
}

void SendGate::finish_tail(boost::system::error_code ec) {
  tail_.reset();
  writing_since_.reset();
  if (ec) {  // half a frame is on the wire: nothing after it can be read right
    boost::system::error_code ignored;
    inner_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  }
  // Resumed last, when the gate is free again, and after a failure too, so that the waiter is not
  // left suspended.
  if (const auto waiting = std::move(waiting_)) waiting->resume();
}

void teardown(boost::beast::role_type role, SendGate& gate, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  // Without the using declaration, this function's own name would hide Beast's overload for a
  // plain socket.
  teardown(role, gate.next_layer().socket(), ec);
}

}  // namespace talviq
