/*
 * Carries events from the devices and the motion poller to local listeners and WebSocket clients,
 * and keeps the shared HubStatus in step with the registry and the client list. Events enter
 * through broadcast(), or through report() and report_later(), which fall silent once the hub has
 * shut down. The client list and registry have no lock here, so all of this belongs on the daemon
 * loop.
 */
#include "daemon/ble_manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/events.hpp"
#include "daemon/device/connected_device.hpp"
#include "switchbot/switchbot_client.hpp"

namespace talviq {

Json DeviceSummary::to_json() const {
  Json out = Json::object();
  out["number"] = number;
  out["name"] = name;
  out["address"] = address;
  out["connected"] = connected;
  return out;
}

namespace {

// The poller waits for its broadcasts; the hub's return at once.
boost::asio::awaitable<void> broadcast_from_poller(BleManager& hub, Json event) {
  hub.broadcast(std::move(event));
  co_return;
}

}  // namespace

// The poller is declared before executor_, so it copies the argument before executor_ moves it
// away; tasks_ comes later and takes the member instead. Reordering these members would break
// that.
BleManager::BleManager(boost::asio::any_io_executor executor, std::shared_ptr<BleCentral> central,
                       HubTimings timings, std::shared_ptr<SwitchBotApi> switchbot_api,
                       PollerClock poller_clock)
    : switchbot(executor,
                switchbot_api ? std::move(switchbot_api) : std::make_shared<SwitchBotClient>(),
                std::move(poller_clock)),
      executor_(std::move(executor)),
      central_(std::move(central)),
      timings_(timings),
      tasks_(executor_) {
  switchbot.attach_broadcast([this](Json event) { return broadcast_from_poller(*this, event); });
  devices.changed = [this] { publish_devices(); };
  // Gives the status a device list before the first registry change.
  publish_devices();
}

BleManager::~BleManager() = default;

void BleManager::broadcast(Json event) {
  if (status_->note_event(event)) publish_devices();
  if (!local_listeners.empty()) {
    // A copy, because a listener may add or remove listeners while it runs. One that throws a
    // std::exception does not keep the event from the others.
    const auto listeners = local_listeners;
    for (const auto& listener : listeners) {
      try {
        listener(event);
      } catch (const std::exception& e) {
        spdlog::debug("local_listener err: {}", e.what());
      }
    }
  }
  if (ws_clients.empty()) return;

  const auto text = std::make_shared<const std::string>(to_wire(event, TextMode::as_is));
  // A send returns at once and touches no client list, so the list is gone through as it is.
  const auto dropped =
      std::erase_if(ws_clients, [&text](const std::shared_ptr<ClientConnection>& client) {
        try {
          client->send(text);
          return false;
        } catch (const ConnectionClosed&) {
          return true;
        }
      });
  if (dropped != 0) status_->set_clients(ws_clients.size(), false);
}

void BleManager::report(Json event) {
  if (!closed_) broadcast(std::move(event));
}

void BleManager::report_later(Json event) {
  if (closed_) return;
  // The hub may be destroyed or shut down before this runs: the weak pointer covers the first, and
  // report() tests closed_ again for the second.
  boost::asio::post(executor_, [this, alive = std::weak_ptr(alive_), event = std::move(event)] {
    if (!alive.expired()) report(event);
  });
}

// The order matters. The flags go first, so that nothing is reported from here on; the tasks are
// joined before disconnect_all(), so that none can enter a device behind it; the central closes
// last, because the disconnects still need it.
boost::asio::awaitable<void> BleManager::shutdown() {
  stop_ = true;
  active = false;
  closed_ = true;
  // A connect cut short here undoes itself.
  tasks_.cancel_all();
  co_await tasks_.join();
  co_await disconnect_all();
  co_await central_->close();
}

std::shared_ptr<ConnectedDevice> BleManager::make_device(BleDevice device, int number) {
  return std::make_shared<ConnectedDevice>(
      std::move(device), number,
      DeviceContext{
          *central_, *this, timings_.connect_timeout, timings_.power_off_wait,
          [this](const std::shared_ptr<ConnectedDevice>& dropped) { device_dropped(dropped); }});
}

std::vector<DeviceSummary> BleManager::device_summaries() const {
  std::vector<DeviceSummary> out;
  out.reserve(devices.size());
  for (const auto& [number, device] : devices) {
    out.push_back(
        {number, device->name(), device->address(), device->is_connected(), device->adapter()});
  }
  return out;
}

Json BleManager::snapshot_event() const {
  Json list = Json::array();
  for (const auto& summary : device_summaries())
    list.push_back(summary.to_json());
  return events::snapshot(active, std::move(list), switchbot.snapshot().to_json());
}

void BleManager::send_snapshot(ClientConnection& connection) {
  connection.send(std::make_shared<const std::string>(to_wire(snapshot_event(), TextMode::as_is)));
}

void BleManager::add_client(std::shared_ptr<ClientConnection> client) {
  // Adding a client twice changes nothing, so it gets each event once.
  if (std::find(ws_clients.begin(), ws_clients.end(), client) == ws_clients.end()) {
    ws_clients.push_back(std::move(client));
    status_->set_clients(ws_clients.size(), true);
  }
}

void BleManager::remove_client(const ClientConnection* client) {
  // Finds nothing when a failed send has already dropped the client; the status was updated then.
  if (std::erase_if(ws_clients, [client](const auto& c) { return c.get() == client; }) != 0) {
    status_->set_clients(ws_clients.size(), false);
  }
}

void BleManager::publish_devices() {
  Json list = Json::array();
  for (const auto& summary : device_summaries())
    list.push_back(summary.to_json());
  status_->set_devices(std::move(list), adapter_list(*central_));
}

}  // namespace talviq
