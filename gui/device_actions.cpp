/*
 * Turns each request into a small piece of work and posts it to the daemon loop through submit().
 * The returned handles are dropped, so neither results nor failures come back here.
 */
#include "gui/device_actions.hpp"

#include <spdlog/spdlog.h>

#include "gui/battery.hpp"
#include "gui/daemon_controller.hpp"

namespace talviq {

bool HostDeviceActions::has_hub() const {
  return controller_.manager() != nullptr;
}

void HostDeviceActions::disconnect_one(int number) {
  // The number is captured by value because the work runs later on the daemon thread.
  controller_.submit([number](BleManager& hub) { return hub.disconnect_one(number); });
}

void HostDeviceActions::power_off_one(int number) {
  controller_.submit([number](BleManager& hub) { return hub.power_off_one(number); });
}

void HostDeviceActions::stop_active() {
  controller_.submit([](BleManager& hub) { return hub.stop_active(/*disconnect=*/true); });
}

void HostDeviceActions::power_off_all() {
  controller_.submit([](BleManager& hub) { return hub.power_off_all(); });
}

void HostDeviceActions::start_active() {
  controller_.submit([](BleManager& hub) { return hub.start_active(); });
}

void HostDeviceActions::battery_refresh() {
  // Stops the log line below from appearing before a run has made a hub.
  if (!has_hub()) return;
  controller_.submit([](BleManager& hub) { return request_battery_levels(hub); });
  // Also when the host refused the work: the request was made.
  spdlog::info("🔋 全 kelo にバッテリー要求 [0x20] 送信");
}

}  // namespace talviq
