/*
 * Converts raw battery levels to a level and percentage, picks battery reports out of hub events
 * and sends battery requests. battery_report checks an event's shape and number ranges before
 * _raw_to_battery does its arithmetic. request_battery_levels waits for each write, not for a
 * device's answer.
 */
#include "gui/battery.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/async.hpp"
#include "daemon/ble/device_protocol.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/device/connected_device.hpp"

namespace talviq {

// For example, 133 gives 70 + 23 * 25 / 24 = 93, 134 gives 95 and 83 gives 38. Values above 255
// are capped at 100, and those below 64 are raised to 0.
BatteryReading _raw_to_battery(int raw) {
  // Integer division truncates toward zero, as the estimate wants.
  if (raw >= 134) return {raw, "full", std::min(100, 95 + (raw - 134) * 5 / 121)};
  if (raw >= 110) return {raw, "high", 70 + (raw - 110) * 25 / 24};
  if (raw >= 84) return {raw, "medium", 40 + (raw - 84) * 30 / 26};
  return {raw, "low", std::max(0, (raw - 64) * 40 / 20)};
}

namespace {

std::optional<int> small_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Read apart because a huge unsigned value would turn negative as int64: 2^64 - 1 would become
  // -1 and pass the range check.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > 1'000'000) return std::nullopt;
    return static_cast<int>(n);
  }
  const auto n = value->get<std::int64_t>();
  if (n < -1'000'000 || n > 1'000'000) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

std::optional<std::pair<int, BatteryReading>> battery_report(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const Json* name = json_member(event, "event");
  if (name == nullptr || !name->is_string() ||
      name->get_ref<const std::string&>() != "device_battery")
    return std::nullopt;
  const auto number = small_integer(json_member(event, "number"));
  const auto raw = small_integer(json_member(event, "raw_level"));
  if (!number || !raw) return std::nullopt;
  return std::make_pair(*number, _raw_to_battery(*raw));
}

boost::asio::awaitable<void> request_battery_levels(BleManager& hub) {
  const auto entries = hub.devices.entries();
  for (const auto& entry : entries) {
    try {
      auto write = entry.second->write(BATTERY_REQ_BYTES);
      co_await std::move(write);
    } catch (const std::exception& e) {
      // Cancellation must leave the loop; swallowed here, it would be logged as a write error and
      // the next device asked.
      if (is_cancellation(e)) throw;
      spdlog::warn("battery_request #{} err: {}", entry.first, e.what());
    }
  }
}

}  // namespace talviq
