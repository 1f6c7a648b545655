/*
 * Submits the hub's pairing scan and connect to the daemon loop and hangs the caller's callback on
 * the completion; when the controller returns none, the answer is false and the callback never
 * runs.
 */
#include "gui/pairing_actions.hpp"

namespace talviq {

bool HostPairingActions::has_hub() const {
  return controller_.manager() != nullptr;
}

bool HostPairingActions::scan_pair_candidates(std::chrono::milliseconds duration, ScanDone done) {
  const auto completion = controller_.submit(
      [duration](BleManager& hub) { return hub.scan_pair_candidates(duration); });
  if (!completion) return false;
  completion->then(std::move(done));
  return true;
}

bool HostPairingActions::pair_connect(const std::string& address, ConnectDone done) {
  // The lambda keeps its own copy of the address, since the work may run after the caller's string
  // has gone.
  const auto completion =
      controller_.submit([address](BleManager& hub) { return hub.pair_connect(address); });
  if (!completion) return false;
  completion->then(std::move(done));
  return true;
}

}  // namespace talviq
