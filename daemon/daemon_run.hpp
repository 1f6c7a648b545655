// The steps that the headless daemon and the control panel take alike in a daemon run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/ble_manager.hpp"
#include "daemon/bridge/motion_http.hpp"
#include "daemon/bridge/ws_server.hpp"

namespace talviq {

// Configures the poller from the configuration file's switchbot section. A section that
// cannot be used fails with a text that names the file, which the user has to mend.
void configure_switchbot_from_config(SwitchBotPoller& poller);

// What the run's HTTP endpoint serves: the motion state, the hub's status and the log.
HttpSources http_sources(const BleManager& hub);

// The WebSocket bridge of the run, listening and accepting: every client is served by
// ws_handler with this hub. Throws std::runtime_error naming the address it could not use.
std::unique_ptr<WsServer> open_ws_server(const boost::asio::any_io_executor& executor,
                                         BleManager& hub, const std::string& host,
                                         std::uint16_t port);

}  // namespace talviq
