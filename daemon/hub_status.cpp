#include "daemon/hub_status.hpp"

#include <optional>
#include <string_view>

#include "daemon/ble/ble_central.hpp"
#include "talviq_version.hpp"

namespace talviq {

namespace {

std::int64_t unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view event_name(const Json& event) {
  const auto name = event.find("event");
  if (name == event.end() || !name->is_string()) return {};
  return name->get_ref<const std::string&>();
}

std::optional<int> device_number(const Json& event) {
  const auto number = event.find("number");
  if (number == event.end() || !number->is_number_integer()) return std::nullopt;
  return number->get<int>();
}

}  // namespace

Json adapter_list(const BleCentral& central) {
  Json list = Json::array();
  for (const AdapterStatus& adapter : central.adapters()) {
    Json entry = Json::object();
    entry["name"] = adapter.name;
    entry["links"] = adapter.links;
    entry["max_links"] = adapter.max_links ? Json(*adapter.max_links) : Json(nullptr);
    list.push_back(std::move(entry));
  }
  return list;
}

HubStatus::HubStatus() : started_(std::chrono::steady_clock::now()) {}

bool HubStatus::note_event(const Json& event) {
  const std::string_view name = event_name(event);
  std::lock_guard lock(mutex_);
  ++events_;
  if (name == "device_touch") {
    ++touches_;
    if (const auto number = device_number(event)) {
      DeviceNews& news = news_[*number];
      ++news.touches;
      news.last_touch_ms = unix_ms_now();
    }
    return false;
  }
  if (name == "device_battery") {
    ++battery_reports_;
    if (const auto number = device_number(event)) {
      if (const auto raw = event.find("raw_level"); raw != event.end()) {
        news_[*number].battery_raw = *raw;
      }
    }
    return false;
  }
  if (name == "active_state") {
    if (const auto active = event.find("active"); active != event.end() && active->is_boolean()) {
      active_ = active->get<bool>();
    }
    return false;
  }
  if (name == "device_connected") ++connects_;
  if (name == "device_disconnected") ++disconnects_;
  return name == "device_connected" || name == "device_disconnected" ||
         name == "device_powered_off" || name == "all_powered_off";
}

void HubStatus::set_devices(Json devices, Json adapters) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
  adapters_ = std::move(adapters);
}

void HubStatus::set_clients(std::size_t clients, bool joined) {
  std::lock_guard lock(mutex_);
  clients_ = clients;
  if (joined) ++clients_joined_;
}

Json HubStatus::to_json() const {
  using namespace std::chrono;
  const auto uptime = duration_cast<seconds>(steady_clock::now() - started_).count();
  Json out = Json::object();
  out["version"] = std::string(kVersion);
  out["uptime_sec"] = uptime;
  std::lock_guard lock(mutex_);
  out["active"] = active_;
  out["clients"] = clients_;
  out["adapters"] = adapters_;
  Json devices = Json::array();
  for (const Json& summary : devices_) {
    Json device = summary;
    const auto news = news_.find(summary.value("number", 0));
    const DeviceNews none;
    const DeviceNews& known = news == news_.end() ? none : news->second;
    device["touches"] = known.touches;
    device["last_touch_ms"] = known.last_touch_ms;
    device["battery_raw"] = known.battery_raw;
    devices.push_back(std::move(device));
  }
  out["devices"] = std::move(devices);
  Json counters = Json::object();
  counters["events"] = events_;
  counters["touches"] = touches_;
  counters["battery_reports"] = battery_reports_;
  counters["connects"] = connects_;
  counters["disconnects"] = disconnects_;
  counters["clients_joined"] = clients_joined_;
  out["counters"] = std::move(counters);
  return out;
}

}  // namespace talviq
