#include "daemon/daemon_run.hpp"

#include <stdexcept>

#include "core/log_ring.hpp"
#include "daemon/bridge/origin_policy.hpp"
#include "daemon/bridge/ws_handler.hpp"
#include "user_config/user_config.hpp"

namespace talviq {

void configure_switchbot_from_config(SwitchBotPoller& poller) {
  try {
    // Loading and applying share the try block, so a runtime_error from either gains the file's
    // path.
    configure_from_config(poller, user_config::load());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (in " + user_config::config_path().string() +
                             ")");
  }
}

HttpSources http_sources(const BleManager& hub) {
  HttpSources sources(hub.switchbot.motion_source());
  sources.status = hub.status();
  sources.log = process_log_ring();
  return sources;
}

std::unique_ptr<WsServer> open_ws_server(const boost::asio::any_io_executor& executor,
                                         BleManager& hub, const std::string& host,
                                         std::uint16_t port) {
  auto server = std::make_unique<WsServer>(executor, OriginPolicy::from_environment(),
                                           [&hub](std::shared_ptr<ClientConnection> client) {
                                             return ws_handler(std::move(client), hub);
                                           });
  server->listen(host, port);
  server->start();
  return server;
}

}  // namespace talviq
