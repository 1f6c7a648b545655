// The adapters' link slots: how many links each holds and can hold, and which adapter takes a
// device next.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>

#include "daemon/ble/bluez_state.hpp"

namespace talviq {

namespace {

// An unsure refusal counts only for a device that its adapter heard advertising just before:
// one that has gone quiet is refused so too, with every slot free.
constexpr std::chrono::seconds kHeardJustBefore{10};

bool under(const std::string& path, const std::string& adapter_path) {
  return path.size() > adapter_path.size() && path.starts_with(adapter_path) &&
         path[adapter_path.size()] == '/';
}

}  // namespace

namespace bluez {

std::string adapter_of(const std::string& device_path) {
  // The adapter's path has three parts: "/org/bluez/hci0".
  std::size_t end = 0;
  for (int part = 0; part < 3 && end != std::string::npos; ++part)
    end = device_path.find('/', end + 1);
  return device_path.substr(0, end);
}

std::string adapter_name(const std::string& adapter_path) {
  return adapter_path.substr(adapter_path.rfind('/') + 1);
}

}  // namespace bluez

int BluezCentral::State::links_held(const std::string& adapter_path) const {
  int links = 0;
  for (const auto& [path, device] : devices) {
    if (device.connected && under(path, adapter_path)) ++links;
  }
  return links;
}

int BluezCentral::State::links_on(const std::string& adapter_path) const {
  int links = links_held(adapter_path);
  for (const auto& path : connecting) {
    const auto it = devices.find(path);
    if (under(path, adapter_path) && (it == devices.end() || !it->second.connected)) ++links;
  }
  return links;
}

std::optional<int> BluezCentral::State::max_links_of(const std::string& adapter_path) const {
  if (const auto set = options.max_links.find(bluez::adapter_name(adapter_path));
      set != options.max_links.end()) {
    return set->second;
  }
  const auto it = adapters.find(adapter_path);
  return it == adapters.end() ? std::nullopt : it->second.learned_max;
}

int BluezCentral::State::free_slots(const std::string& adapter_path) const {
  const auto max = max_links_of(adapter_path);
  return max ? std::max(0, *max - links_on(adapter_path)) : INT_MAX;
}

std::vector<AdapterStatus> BluezCentral::State::adapter_statuses() const {
  std::vector<AdapterStatus> out;
  for (const auto& [path, adapter] : adapters) {
    if (usable(path))
      out.push_back({bluez::adapter_name(path), links_held(path), max_links_of(path)});
  }
  return out;
}

std::string BluezCentral::State::slots_text() const {
  return talviq::slots_text(adapter_statuses());
}

std::vector<std::string> BluezCentral::State::device_paths(const std::string& address) const {
  std::vector<std::string> paths;
  for (const auto& [path, device] : devices) {
    if (device.address == address && usable(bluez::adapter_of(path))) paths.push_back(path);
  }
  return paths;
}

std::vector<std::string> BluezCentral::State::link_paths(const std::string& address) const {
  auto paths = device_paths(address);
  for (const auto& path : paths) {
    if (devices.at(path).connected) return {path};
  }
  std::erase_if(paths,
                [&](const std::string& path) { return free_slots(bluez::adapter_of(path)) == 0; });
  // Loudest first; a device never heard on an adapter (BlueZ knew it) comes after the heard.
  std::stable_sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
    return devices.at(a).last_rssi.value_or(INT_MIN) > devices.at(b).last_rssi.value_or(INT_MIN);
  });
  return paths;
}

std::vector<bool> BluezCentral::State::free_links_for(const std::vector<BleDevice>& wanted) const {
  std::map<std::string, int> left;  // by adapter path
  for (const auto& [path, adapter] : adapters) {
    if (usable(path)) left[path] = free_slots(path);
  }
  std::vector<bool> out;
  for (const auto& device : wanted) {
    const auto paths = device_paths(device.address);
    const bool linked = std::any_of(paths.begin(), paths.end(),
                                    [&](const auto& path) { return devices.at(path).connected; });
    if (paths.empty() || linked) {
      out.push_back(true);  // nothing to count: a search for it, or a link to take over
      continue;
    }
    std::optional<std::string> best;
    for (const auto& path : paths) {
      const auto adapter = bluez::adapter_of(path);
      if (left[adapter] == 0) continue;
      if (!best || devices.at(path).last_rssi.value_or(INT_MIN) >
                       devices.at(*best).last_rssi.value_or(INT_MIN)) {
        best = path;
      }
    }
    if (best) {
      int& slots = left[bluez::adapter_of(*best)];
      if (slots != INT_MAX) --slots;
    }
    out.push_back(best.has_value());
  }
  return out;
}

void BluezCentral::State::note_refusal(const std::string& device_path, LinkRefusal kind,
                                       const DbusError& error, Clock::time_point asked_at) {
  const std::string adapter_path = bluez::adapter_of(device_path);
  const auto adapter = adapters.find(adapter_path);
  if (adapter == adapters.end() || options.max_links.contains(bluez::adapter_name(adapter_path))) {
    return;  // gone, or its slots are set: the settings are not second-guessed
  }
  const int held = links_held(adapter_path);
  // An adapter without links is not full, whatever it says; and the first refusal tells.
  if (held == 0 || adapter->second.learned_max) return;
  if (kind == LinkRefusal::maybe_no_free_link) {
    const auto device = devices.find(device_path);
    if (device == devices.end() || device->second.last_heard + kHeardJustBefore < asked_at) return;
    if (std::exchange(adapter->second.unsure_refusal_at, held) != held) return;
  }
  adapter->second.learned_max = held;
  spdlog::info(
      "Bluetooth adapter {} is full at {} LE links: it refused one more ({}); it is "
      "asked again once one of them ends",
      bluez::adapter_name(adapter_path), held, error.what());
}

void BluezCentral::State::note_links(const std::string& adapter_path) {
  const auto adapter = adapters.find(adapter_path);
  if (adapter == adapters.end() || !adapter->second.learned_max) return;
  const int held = links_held(adapter_path);
  if (held > *adapter->second.learned_max) adapter->second.learned_max = held;
}

}  // namespace talviq
