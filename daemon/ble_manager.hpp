// The hub of one daemon run: device registry, WebSocket clients, local listeners, active mode
// and the motion poller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/client_connection.hpp"
#include "daemon/device_registry.hpp"
#include "daemon/wire_json.hpp"
#include "switchbot/switchbot_poller.hpp"

namespace talviq {

// Called on the daemon loop with every broadcast event, before the clients get it.
using LocalListener = std::function<void(const Json&)>;

struct DeviceSummary {
  int number = 0;
  std::string name;
  std::string address;
  bool connected = false;

  Json to_json() const;
};

class BleManager {
 public:
  BleManager();
  BleManager(const BleManager&) = delete;
  BleManager& operator=(const BleManager&) = delete;

  // Local listeners first, then every client. The text is made once, and only when a
  // client is there to read it; clients whose send fails are dropped after the loop.
  boost::asio::awaitable<void> broadcast(Json event);

  // The first message every client receives.
  boost::asio::awaitable<void> send_snapshot(ClientConnection& connection);
  Json snapshot_event() const;
  std::vector<DeviceSummary> device_summaries() const;

  // Switches active mode off; with `disconnect`, every registered link is disconnected too.
  boost::asio::awaitable<void> stop_active(bool disconnect);

  // Sets the stop flag; the scan and keepalive loops end at their next check.
  void stop() { stop_ = true; }
  bool stopping() const { return stop_; }

  void add_client(std::shared_ptr<ClientConnection> client);
  void remove_client(const ClientConnection* client);

  DeviceRegistry devices;
  std::vector<std::shared_ptr<ClientConnection>> ws_clients;
  bool active = false;
  SwitchBotPoller switchbot;
  std::vector<LocalListener> local_listeners;

 private:
  std::set<std::string> connecting_addrs_;
  bool stop_ = false;
};

}  // namespace talviq
