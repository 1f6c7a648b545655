// Battery levels of the kelo devices as the panel shows them: the reading of a raw level, the
// battery reports among the hub's events, and the request that asks every device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/wire_json.hpp"

namespace talviq {

class BleManager;

struct BatteryReading {
  int raw = 0;
  std::string level;  // "full", "high", "medium" or "low"
  int percent = 0;    // estimated, 0 to 100

  bool operator==(const BatteryReading&) const = default;
};

// Level and estimated percentage of a raw level; thresholds tested from the top.
BatteryReading _raw_to_battery(int raw);

// The device number and reading of a device_battery event whose number and raw level are
// both integers; nothing for any other event.
std::optional<std::pair<int, BatteryReading>> battery_report(const Json& event);

// Writes the battery request to every device registered when it starts, one after the other
// in registry order, also to a link that is down (that write just reports false). A write
// that fails is logged and the next device is still asked.
boost::asio::awaitable<void> request_battery_levels(BleManager& hub);

}  // namespace talviq
