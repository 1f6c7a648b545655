// Every event the bridge sends, built in one place: "event" first, then its members in the
// order the page has always received them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/wire_json.hpp"

namespace talviq::events {

Json device_connected(int number, const std::string& name);
// `manual`: the link was ended on a client's request rather than lost.
Json device_disconnected(int number, const std::string& name, bool manual = false);
Json device_touch(int number, double response_time, std::span<const std::uint8_t> raw);
Json device_battery(int number, std::uint8_t raw_level, std::span<const std::uint8_t> raw);
Json device_powered_off(int number, const std::string& name, bool ok);
// `results`: device number (as text) → whether its power-off was sent.
Json all_powered_off(Json results);
Json active_state(bool active);
Json snapshot(bool active, Json devices, Json switchbot);
Json pair_candidates(Json candidates);

// Acknowledgements of the device commands.
Json ack_one_device(const char* cmd, Json number, bool ok);
Json ack_battery_request(Json number);
Json ack_power_off_all(Json results);

Json switchbot_motion(std::int64_t ts, const std::string& device_id,
                      const std::optional<std::string>& device_name);
Json switchbot_status(Json state);
Json switchbot_config_saved(bool running, bool ok);
Json switchbot_devices(Json devices);
Json switchbot_devices_failed(const std::string& error);

// The answer to a ping, the same every time.
inline constexpr std::string_view kPongText = R"({"event": "pong"})";

}  // namespace talviq::events
