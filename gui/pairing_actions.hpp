// What the pairing tab asks of the daemon: a pairing scan and the connect of one candidate,
// each answered once through a callback.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "daemon/ble_manager.hpp"
#include "gui/daemon_controller.hpp"

namespace talviq {

class PairingActions {
 public:
  using ScanDone = std::function<void(const WorkResult<std::vector<PairCandidate>>&)>;
  using ConnectDone = std::function<void(const WorkResult<PairResult>&)>;

  virtual ~PairingActions() = default;
  virtual bool has_hub() const = 0;
  // False when no daemon loop took the work. Otherwise `done` runs exactly once, on the
  // daemon thread, or at once on the calling thread when the work has ended already.
  virtual bool scan_pair_candidates(std::chrono::milliseconds duration, ScanDone done) = 0;
  virtual bool pair_connect(const std::string& address, ConnectDone done) = 0;
};

// The hub's pairing operations as work for the host's daemon loop.
class HostPairingActions final : public PairingActions {
 public:
  explicit HostPairingActions(DaemonController& controller) : controller_(controller) {}

  bool has_hub() const override;
  bool scan_pair_candidates(std::chrono::milliseconds duration, ScanDone done) override;
  bool pair_connect(const std::string& address, ConnectDone done) override;

 private:
  DaemonController& controller_;
};

}  // namespace talviq
