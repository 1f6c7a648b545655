// What the SwitchBot tab asks of the daemon: the account's device list, and saved settings
// applied to the running motion poller.
#pragma once

#include <functional>
#include <string>

#include "core/wire_json.hpp"
#include "gui/daemon_controller.hpp"

namespace talviq {

class SwitchBotActions {
 public:
  using DevicesDone = std::function<void(const WorkResult<Json>&)>;

  virtual ~SwitchBotActions() = default;
  virtual bool has_hub() const = 0;
  // The account's device records, as a JSON array. False when no daemon loop took the work;
  // otherwise `done` runs exactly once, on the daemon thread or at once on this one.
  virtual bool list_devices(const std::string& token, const std::string& secret,
                            DevicesDone done) = 0;
  // Configures the hub's poller at once, on this thread, then has the daemon loop stop it and,
  // when `enabled`, start it again. False when the loop did not take the stop and start, so
  // that the settings wait for the next daemon start.
  virtual bool apply(const std::string& token, const std::string& secret,
                     const std::string& device_id, bool enabled) = 0;
};

// The cloud client and the poller of the host's current hub.
class HostSwitchBotActions final : public SwitchBotActions {
 public:
  explicit HostSwitchBotActions(DaemonController& controller) : controller_(controller) {}

  bool has_hub() const override;
  bool list_devices(const std::string& token, const std::string& secret, DevicesDone done) override;
  bool apply(const std::string& token, const std::string& secret, const std::string& device_id,
             bool enabled) override;

 private:
  DaemonController& controller_;
};

}  // namespace talviq
