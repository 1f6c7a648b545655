/*
 * Builds the bridge's events as JSON values and leaves the sending to the caller. Each builder
 * starts from a small helper that writes the leading members, then appends its own. The order of
 * the assignments is therefore the order meant for the wire, and moving one changes the message.
 */
#include "core/events.hpp"

namespace talviq::events {
namespace {

Json named(const char* event) {
  Json out = Json::object();
  out["event"] = event;
  return out;
}

// Gives numbers, not text: bytes 0x2C, 0x01 become [44, 1]. Starting from an array keeps an empty
// input as [] instead of null.
Json byte_list(std::span<const std::uint8_t> bytes) {
  Json list = Json::array();
  for (const std::uint8_t b : bytes)
    list.push_back(b);
  return list;
}

Json device_event(const char* event, int number, const std::string& name) {
  Json out = named(event);
  out["number"] = number;
  out["name"] = name;
  return out;
}

Json ack(const char* cmd) {
  Json out = named("ack");
  out["cmd"] = cmd;
  return out;
}

}  // namespace

Json device_connected(int number, const std::string& name) {
  return device_event("device_connected", number, name);
}

Json device_disconnected(int number, const std::string& name, bool manual) {
  Json out = device_event("device_disconnected", number, name);
  // Present only when true: a lost link is told by the member's absence, not by false.
  if (manual) out["manual"] = true;
  return out;
}

// Carries no name, so a receiver has to know the device by its number. The touch benchmark
// searches the text for "raw" and reads its first two bytes.
Json device_touch(int number, double response_time, std::span<const std::uint8_t> raw) {
  Json out = named("device_touch");
  out["number"] = number;
  out["response_time"] = response_time;
  out["raw"] = byte_list(raw);
  return out;
}

Json device_battery(int number, std::uint8_t raw_level, std::span<const std::uint8_t> raw) {
  Json out = named("device_battery");
  out["number"] = number;
  // Passed on as the device's number, with no conversion to a percentage.
  out["raw_level"] = raw_level;
  out["raw"] = byte_list(raw);
  return out;
}

Json device_powered_off(int number, const std::string& name, bool ok) {
  Json out = device_event("device_powered_off", number, name);
  out["ok"] = ok;
  return out;
}

Json all_powered_off(Json results) {
  Json out = named("all_powered_off");
  out["results"] = std::move(results);
  return out;
}

Json active_state(bool active) {
  Json out = named("active_state");
  out["active"] = active;
  return out;
}

Json snapshot(bool active, Json devices, Json switchbot) {
  Json out = named("snapshot");
  out["active"] = active;
  out["devices"] = std::move(devices);
  out["switchbot"] = std::move(switchbot);
  return out;
}

Json pair_candidates(Json candidates) {
  Json out = named("pair_candidates");
  out["candidates"] = std::move(candidates);
  return out;
}

// The number is any JSON value and goes back as given, without a check that it is an integer.
Json ack_one_device(const char* cmd, Json number, bool ok) {
  Json out = ack(cmd);
  out["number"] = std::move(number);
  out["ok"] = ok;
  return out;
}

// Without an "ok", unlike the other one-device acknowledgement: it says nothing about the outcome.
Json ack_battery_request(Json number) {
  Json out = ack("battery_request");
  out["number"] = std::move(number);
  return out;
}

// Holds the same kind of results as all_powered_off, but under the event "ack", so a receiver
// tells them apart by name.
Json ack_power_off_all(Json results) {
  Json out = ack("power_off_all");
  out["results"] = std::move(results);
  return out;
}

Json switchbot_motion(std::int64_t ts, const std::string& device_id,
                      const std::optional<std::string>& device_name) {
  Json out = named("switchbot_motion");
  out["detected"] = true;
  out["ts"] = ts;
  out["device_id"] = device_id;
  // The member is there in both cases: no name gives null, while an empty name stays an empty
  // string.
  out["device_name"] = device_name ? Json(*device_name) : Json(nullptr);
  return out;
}

Json switchbot_status(Json state) {
  Json out = named("switchbot_status");
  out["state"] = std::move(state);
  return out;
}

Json switchbot_config_saved(bool running, bool ok) {
  Json out = named("switchbot_config_saved");
  out["running"] = running;
  out["ok"] = ok;
  return out;
}

Json switchbot_devices(Json devices) {
  Json out = named("switchbot_devices");
  out["ok"] = true;
  out["devices"] = std::move(devices);
  return out;
}

// Shares its event name with the successful answer; "ok" tells whether "devices" or "error"
// follows.
Json switchbot_devices_failed(const std::string& error) {
  Json out = named("switchbot_devices");
  out["ok"] = false;
  out["error"] = error;
  return out;
}

}  // namespace talviq::events
