// The adapter we use, and its discovery session: one session, shared by overlapping scans.
#include <spdlog/spdlog.h>

#include "daemon/ble/bluez_state.hpp"

namespace talviq {

namespace asio = boost::asio;
using bluez::kAdapter;
using bluez::with_name;

void BluezCentral::State::choose_adapter() {
  if (!options.adapter.empty()) {
    const std::string path = "/org/bluez/" + options.adapter;
    const auto it = adapters.find(path);
    if (it == adapters.end()) {
      throw BleError("Bluetooth adapter " + options.adapter + " not found — is it plugged in?");
    }
    if (!it->second.powered) {
      throw BleError("Bluetooth adapter " + options.adapter +
                     " is powered off — switch Bluetooth on");
    }
    adapter_path = path;
    return;
  }
  for (const auto& [path, adapter] : adapters) {
    if (adapter.powered) {
      adapter_path = path;
      return;
    }
  }
  if (adapters.empty()) throw BleError("Bluetooth adapter not found — is bluetoothd running?");
  throw BleError("Bluetooth adapter " + adapters.begin()->first.substr(11) +
                 " is powered off — switch Bluetooth on");
}

asio::awaitable<void> BluezCentral::State::begin_discovery() {
  const auto turn = co_await discovery_lock.scoped();
  ++scanners;
  if (discovering) co_return;  // overlapping scans share one discovery session
  try {
    co_await call(adapter_path, kAdapter, "SetDiscoveryFilter", [](sdbus::MethodCall& m) {
      m << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))}};
    });
    co_await call(adapter_path, kAdapter, "StartDiscovery");
    discovering = true;
  } catch (const DbusError& e) {
    --scanners;
    if (e.name() == "org.bluez.Error.InProgress") {
      throw BleError(
          "another program is scanning already (org.bluez.Error.InProgress) — "
          "try again in a moment");
    }
    if (e.name() == "org.bluez.Error.NotReady") {
      throw BleError("Bluetooth adapter is not ready — is it powered on?");
    }
    throw BleError("cannot start scanning: " + with_name(e));
  }
}

asio::awaitable<void> BluezCentral::State::end_discovery() {
  const auto turn = co_await discovery_lock.scoped();
  if (--scanners > 0 || !discovering) co_return;
  discovering = false;
  try {
    co_await call(adapter_path, kAdapter, "StopDiscovery");
  } catch (const DbusError& e) {
    spdlog::debug("Bluetooth: StopDiscovery: {}", with_name(e));
  }
}

}  // namespace talviq
