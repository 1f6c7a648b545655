/*
 * Turns a failed step of opening a listening socket into an exception with a readable message, the
 * port and the error code.
 */
#include "daemon/bridge/listen.hpp"

namespace talviq {

// Copies the text behind scheme and step, so the exception can outlive address; a requested port 0
// reads as ":0".
ListenFailure::ListenFailure(const ListenAddress& address, std::string_view step,
                             const boost::system::error_code& error)
    : std::runtime_error("cannot listen on " + std::string(address.scheme) + "://" + address.host +
                         ":" + std::to_string(address.port) + ": " + std::string(step) + ": " +
                         error.message()),
      port_(address.port),
      error_(error) {}

void throw_listen_failure(const ListenAddress& address, std::string_view step,
                          const boost::system::error_code& error) {
  throw ListenFailure(address, step, error);
}

}  // namespace talviq
