/*
 * Turns a failed step of opening a listener into a thrown error, keeping the building of its text
 * out of the open_acceptor template.
 */
#include "daemon/bridge/listen.hpp"

#include <stdexcept>

namespace talviq {

void throw_listen_failure(const ListenAddress& address, std::string_view step,
                          const boost::system::error_code& error) {
  throw std::runtime_error("cannot listen on " + std::string(address.scheme) + "://" +
                           address.host + ":" + std::to_string(address.port) + ": " +
                           std::string(step) + ": " + error.message());
}

}  // namespace talviq
