// Opening a listening socket, shared by the WebSocket server and the motion endpoint.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talviq {

struct ListenAddress {
  std::string_view scheme;  // only for the error text: "ws", "http"
  std::string host;
  std::uint16_t port;  // 0: any free port
};

// "cannot listen on ws://127.0.0.1:8801: bind: Address already in use": the address, the step
// that failed and why. The port and the error stay readable, so that the panel can tell a port
// taken by another program in a few words.
class ListenFailure : public std::runtime_error {
 public:
  ListenFailure(const ListenAddress& address, std::string_view step,
                const boost::system::error_code& error);

  std::uint16_t port() const { return port_; }
  const boost::system::error_code& error() const { return error_; }

 private:
  std::uint16_t port_;
  boost::system::error_code error_;
};

// Throws ListenFailure.
[[noreturn]] void throw_listen_failure(const ListenAddress& address, std::string_view step,
                                       const boost::system::error_code& error);

// Opens, binds and listens, with address reuse so that a new run can bind right after the
// last one closed. On failure the acceptor is left closed.
template <typename Acceptor>
void open_acceptor(Acceptor& acceptor, const ListenAddress& address) {
  boost::system::error_code ec;
  std::string_view step = "address";
  const auto ip = boost::asio::ip::make_address(address.host, ec);
  const boost::asio::ip::tcp::endpoint endpoint(ip, address.port);
  if (!ec) step = "open", acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    step = "reuse address", acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) step = "bind", acceptor.bind(endpoint, ec);
  if (!ec) step = "listen", acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw_listen_failure(address, step, ec);
  }
}

}  // namespace talviq
