// The hub's fast relink: a registered device whose link drops on its own while active mode is
// on is linked again at once, not at the scan loop's next round nine seconds later.
#include <spdlog/spdlog.h>

#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/scope_exit.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/device/connected_device.hpp"

namespace talviq {

namespace asio = boost::asio;

void BleManager::device_dropped(const std::shared_ptr<ConnectedDevice>& device) {
  if (!active || stop_ || closed_) return;
  const int number = device->number();
  // Only the registered object: an older one that a newer link replaced has nothing to do.
  if (devices.find(number) != device) return;
  auto& relink_state = relinks_[number];
  if (relink_state.task.running()) return;
  relink_state.wanted = std::make_shared<bool>(true);
  relink_state.task = tasks_.spawn(relink(device, relink_state.wanted));
}

asio::awaitable<void> BleManager::relink(std::shared_ptr<ConnectedDevice> lost,
                                         std::shared_ptr<const bool> wanted) {
  const int number = lost->number();
  const std::string address = lost->address();
  // Held for the whole relink, pauses included: a scan that hears the device meanwhile
  // leaves it to us rather than start a second connect.
  if (connecting_addrs_.contains(address)) co_return;  // a pairing links it already
  connecting_addrs_.insert(address);
  const ScopeExit unmark([&] { connecting_addrs_.erase(address); });

  spdlog::info("[active] {} (#{}) lost its link — linking it again", lost->name(), number);
  auto pause = timings_.relink_backoff;
  for (int tries = 1;; ++tries) {
    if (!still_lost(lost, *wanted)) co_return;
    // With every adapter that hears it full, a try would only be refused: the pause goes on.
    const std::vector<BleDevice> wanted_device{lost->ble_device()};
    if (central_->has_free_links(wanted_device).front()) {
      if (co_await link_and_enter(lost->ble_device(), number, wanted)) co_return;
    }
    if (pause > timings_.scan_interval) {
      if (still_lost(lost, *wanted)) {
        spdlog::info("[active] {} (#{}) not back after {} tries — left to the scan loop",
                     lost->name(), number, tries);
      }
      co_return;
    }
    co_await pause_for(pause);
    pause *= 2;
  }
}

bool BleManager::still_lost(const std::shared_ptr<ConnectedDevice>& lost, bool wanted) const {
  return wanted && active && !stop_ && devices.find(lost->number()) == lost;
}

void BleManager::cancel_relink(int number) {
  const auto found = relinks_.find(number);
  if (found == relinks_.end()) return;
  if (found->second.wanted) *found->second.wanted = false;
  found->second.task.cancel();
  relinks_.erase(found);
}

void BleManager::cancel_relinks() {
  while (!relinks_.empty())
    cancel_relink(relinks_.begin()->first);
}

}  // namespace talviq
