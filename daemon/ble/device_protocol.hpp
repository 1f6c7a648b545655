// The kelo devices' GATT protocol: identifiers, byte commands, notifications, naming rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "daemon/ble/ble_central.hpp"

namespace talviq {

// Every kelo device advertises a name that begins with this.
inline constexpr std::string_view DEVICE_NAME_PREFIX = "$vyra-";

inline constexpr std::string_view NUS_SERVICE = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr std::string_view NUS_WRITE = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr std::string_view NUS_NOTIFY = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

inline const Bytes KEEPALIVE_BYTES{0x00, 0x00};
inline const Bytes POWER_OFF_BYTES{0x88, 0x00};
inline const Bytes BATTERY_REQ_BYTES{0x20};

// The device number (1–12) in an advertised name, or nothing. The prefix is not tested.
std::optional<int> extract_number(std::optional<std::string_view> name);

bool has_device_prefix(std::string_view name);

struct BatteryReport {
  std::uint8_t raw_level;
};
struct Touch {
  double response_time;  // seconds
};

// A 4-byte notification is a battery report or a touch; any other length is nothing.
std::optional<std::variant<BatteryReport, Touch>> decode_notification(
    std::span<const std::uint8_t> data);

}  // namespace talviq
