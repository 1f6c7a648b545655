// Our copy of BlueZ's objects (adapters, devices, characteristics): read whole by a sync, then
// kept current by the signals BlueZ and the bus send.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "daemon/ble/bluez_state.hpp"

namespace talviq {

using bluez::DeviceInfo;
using bluez::Interfaces;
using bluez::kAdapter;
using bluez::kCharacteristic;
using bluez::kDevice;
using bluez::ManagedObjects;
using bluez::Properties;
using bluez::property;
using bluez::ScanWindow;

namespace {

bool contains(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Links are held weakly: one whose owner has let go is passed over.
void for_links_at(const std::multimap<std::string, std::weak_ptr<BluezLink>>& links,
                  const std::string& path, void (BluezLink::*action)()) {
  // A path can have several links in the multimap; equal_range yields them all, or an empty range
  // when there are none.
  const auto [first, last] = links.equal_range(path);
  for (auto it = first; it != last; ++it) {
    // The locked pointer keeps the link alive until the action returns, even if its owner lets go
    // meanwhile.
    if (auto link = it->second.lock()) (link.get()->*action)();
  }
}

}  // namespace

void BluezCentral::State::sync(ManagedObjects objects) {
  // A controller keeps its link table when bluetoothd restarts: what was learned of it stays.
  auto known = std::exchange(adapters, {});
  // Emptied before the rebuild, so an object missing from the new read does not linger.
  devices.clear();
  characteristics.clear();
  for (const auto& [path, interfaces] : objects)
    add_object(path, interfaces);
  for (auto& [path, adapter] : adapters) {
    if (const auto before = known.find(path); before != known.end()) {
      // Only the learned limit is carried over: powered comes from the fresh read, and
      // unsure_refusal_at starts empty again.
      adapter.learned_max = before->second.learned_max;
    }
  }
  synced = true;
  // Links whose devices BlueZ no longer has are gone.
  for (auto it = links.begin(); it != links.end(); it = links.upper_bound(it->first)) {
    if (!devices.contains(it->first)) lose_links(it->first);
  }
}

// Serves both a full sync and a single InterfacesAdded. The interfaces are tested one by one, as
// one object may carry several.
void BluezCentral::State::add_object(const std::string& path, const Interfaces& interfaces) {
  if (const auto adapter = interfaces.find(kAdapter); adapter != interfaces.end()) {
    // An adapter already in the map keeps its entry, so learned_max survives being announced
    // again.
    auto& info = adapters[path];
    info.powered = property<bool>(adapter->second, "Powered").value_or(false);
    info.discovering = false;  // a new adapter, or one BlueZ has just told us of afresh
  }
  if (const auto device = interfaces.find(kDevice); device != interfaces.end()) {
    const Properties& p = device->second;
    DeviceInfo info;
    info.address = property<std::string>(p, "Address").value_or("");
    info.name = property<std::string>(p, "Name");
    if (const auto rssi = property<std::int16_t>(p, "RSSI")) info.rssi = *rssi;
    info.connected = property<bool>(p, "Connected").value_or(false);
    info.services_resolved = property<bool>(p, "ServicesResolved").value_or(false);
    const bool advertised = info.rssi.has_value();
    // Copied now because info is moved into the map below, while the searches are still to be
    // looked up by address.
    const std::string address = info.address;
    if (advertised) {
      info.last_rssi = info.rssi;
      info.last_heard = Clock::now();
    }
    // The entry is replaced whole and stored before the calls below: note_links counts connected
    // devices from this map.
    devices[path] = std::move(info);
    if (advertised) heard(path);
    note_links(bluez::adapter_of(path));
    device_changed(path);
    // Searches are keyed by address, not path, so the device turning up under any adapter wakes
    // them.
    for_links_at(searches, address, &BluezLink::poke);
  }
  if (const auto characteristic = interfaces.find(kCharacteristic);
      characteristic != interfaces.end()) {
    characteristics[path] = property<std::string>(characteristic->second, "UUID").value_or("");
  }
}

void BluezCentral::State::remove_object(const std::string& path,
                                        const std::vector<std::string>& interfaces) {
  if (contains(interfaces, kAdapter)) adapters.erase(path);
  if (contains(interfaces, kCharacteristic)) {
    characteristics.erase(path);
    notify_routes.erase(path);
  }
  if (contains(interfaces, kDevice)) {
    // Erased first, so that the cache no longer has the device when its links are told.
    devices.erase(path);
    lose_links(path);
  }
}

void BluezCentral::State::on_properties_changed(sdbus::Message& message) {
  char* interface_name = nullptr;
  Properties changed;
  std::vector<std::string> invalidated;
  try {
    // A message is read in order. Only the interface name is taken here, which leaves the read
    // position at the changed properties for route_notification.
    message >> interface_name;
    if (std::strcmp(interface_name, kCharacteristic) == 0) {
      route_notification(message);  // the hot path
      return;
    }
    // Both parts are read before anything is applied: a message that fails halfway leaves the
    // cache as it was.
    message >> changed >> invalidated;
  } catch (const sdbus::Error& e) {
    spdlog::debug("Bluetooth: unreadable PropertiesChanged: {}", e.what());
    return;
  }
  const std::string path = message.getPath();
  const std::string_view interface = interface_name;
  if (interface == kDevice) {
    device_properties_changed(path, changed, invalidated);
  } else if (interface == kAdapter) {
    const auto adapter = adapters.find(path);
    if (adapter == adapters.end()) return;
    if (const auto powered = property<bool>(changed, "Powered")) {
      adapter->second.powered = *powered;
      // Switched off, it ends every session; switched on, it has none of ours.
      adapter->second.discovering = false;
    }
  }
}

void BluezCentral::State::device_properties_changed(const std::string& path,
                                                    const Properties& changed,
                                                    const std::vector<std::string>& invalidated) {
  const auto it = devices.find(path);
  if (it == devices.end()) return;
  DeviceInfo& device = it->second;
  if (auto name = property<std::string>(changed, "Name")) device.name = std::move(name);
  if (const auto rssi = property<std::int16_t>(changed, "RSSI")) {
    // rssi holds only while the device is being heard; last_rssi and last_heard outlive it, for
    // ranking adapters and judging refusals.
    device.rssi = *rssi;
    device.last_rssi = *rssi;
    device.last_heard = Clock::now();
    heard(path);
  }
  // An invalidated property comes without a value. A device last heard at -60 loses rssi here but
  // keeps last_rssi, so link_paths still puts it ahead of one at -75.
  if (contains(invalidated, "RSSI")) device.rssi.reset();
  if (const auto resolved = property<bool>(changed, "ServicesResolved")) {
    device.services_resolved = *resolved;
  }
  if (const auto connected = property<bool>(changed, "Connected")) {
    // Stored before note_links, which counts from the cache: with learned_max 4 and four links
    // held, a fifth device connecting makes the count 5 and raises the limit to 5.
    device.connected = *connected;
    if (*connected) note_links(bluez::adapter_of(path));
    if (!*connected) lose_links(path);
  }
  // Comes last, so that the links are poked once all the fields above are up to date.
  device_changed(path);
}

void BluezCentral::State::on_object_manager_signal(sdbus::Message& message) {
  if (!synced) return;  // the next sync reads everything anyway
  try {
    if (message.getMemberName() == "InterfacesAdded") {
      on_interfaces_added(message);
    } else if (message.getMemberName() == "InterfacesRemoved") {
      on_interfaces_removed(message);
    }
  } catch (const sdbus::Error& e) {
    spdlog::debug("Bluetooth: unreadable ObjectManager signal: {}", e.what());
  }
}

void BluezCentral::State::on_interfaces_added(sdbus::Message& message) {
  sdbus::ObjectPath path;
  Interfaces interfaces;
  // A read that throws does so before add_object touches the cache; on_object_manager_signal
  // catches it.
  message >> path >> interfaces;
  add_object(path, interfaces);
}

void BluezCentral::State::on_interfaces_removed(sdbus::Message& message) {
  sdbus::ObjectPath path;
  std::vector<std::string> interfaces;
  message >> path >> interfaces;
  remove_object(path, interfaces);
}

void BluezCentral::State::on_name_owner_changed(sdbus::Message& message) {
  std::string name, old_owner, new_owner;
  try {
    message >> name >> old_owner >> new_owner;
  } catch (const sdbus::Error&) {
    return;
  }
  // An empty new owner means that nobody holds the name now. A direct handover to another owner
  // takes the other branch, which keeps cache and links until the next sync compares them with
  // what it reads.
  if (new_owner.empty()) {
    spdlog::warn("Bluetooth: bluetoothd went away");
    on_bluez_gone();
  } else {
    synced = false;  // a new bluetoothd: read its objects afresh
  }
}

void BluezCentral::State::on_bus_lost(const std::string& why) {
  spdlog::warn("Bluetooth: D-Bus connection lost: {}", why);
  on_bluez_gone();
}

void BluezCentral::State::on_bluez_gone() {
  synced = false;
  // Kept, switched off, for what was learned of them: the next sync reads them afresh.
  for (auto& [path, adapter] : adapters) {
    adapter.powered = false;
    adapter.discovering = false;
  }
  // The cache is emptied before the links are told, so none of them finds a device still listed as
  // connected.
  devices.clear();
  characteristics.clear();
  notify_routes.clear();
  lose_all_links();
}

void BluezCentral::State::device_changed(const std::string& path) {
  // Drops the expired entries of every path, not just this one, so dead links do not pile up in
  // the map.
  std::erase_if(links, [](const auto& entry) { return entry.second.expired(); });
  for_links_at(links, path, &BluezLink::poke);
}

void BluezCentral::State::lose_links(const std::string& path) {
  for_links_at(links, path, &BluezLink::lost);
}

void BluezCentral::State::lose_all_links() {
  // Steps from path to path: lose_links tells all links of a path at once, so three links under
  // one path must not lead to three rounds.
  for (auto it = links.begin(); it != links.end(); it = links.upper_bound(it->first)) {
    lose_links(it->first);
  }
}

// Each open scan window keeps its own list without duplicates: hearing A, B, A leaves A, B.
// Windows opened at different times can thus differ.
void BluezCentral::State::heard(const std::string& path) {
  for (ScanWindow* window : windows) {
    if (std::find(window->heard.begin(), window->heard.end(), path) == window->heard.end()) {
      window->heard.push_back(path);
    }
  }
}

void BluezCentral::State::stop_searching(const BluezLink* link) {
  std::erase_if(searches, [link](const auto& entry) {
    const auto searching = entry.second.lock();
    // Entries whose link has expired go too, along with those of the given link.
    return !searching || searching.get() == link;
  });
}

std::optional<std::string> BluezCentral::State::characteristic_path(const std::string& device,
                                                                    std::string_view uuid) const {
  // The slash keeps a device whose path merely begins with the same characters from matching:
  // "…/dev_1" must not find "…/dev_12/char".
  const std::string prefix = device + "/";
  for (const auto& [path, characteristic_uuid] : characteristics) {
    // The UUID must match exactly, letter case included; if several characteristics share it, the
    // first in path order wins.
    if (path.starts_with(prefix) && characteristic_uuid == uuid) return path;
  }
  return std::nullopt;
}

}  // namespace talviq
