// Serves one WebSocket client: greeting, then its commands one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "daemon/ble_manager.hpp"
#include "daemon/bridge/client_connection.hpp"

namespace talviq {

// Returns when the connection has ended. A message that is valid JSON but unusable ends
// the handler with an exception; the server then closes the connection as after an
// internal error.
boost::asio::awaitable<void> ws_handler(std::shared_ptr<ClientConnection> connection,
                                        BleManager& hub);

}  // namespace talviq
