// What the devices tab asks of the daemon: each request is submitted to the daemon loop and
// not waited for; its outcome shows in the next status update.
#pragma once

namespace talviq {

class DaemonController;

class DeviceActions {
 public:
  virtual ~DeviceActions() = default;
  // Without a hub every button of the tab is inert.
  virtual bool has_hub() const = 0;
  virtual void disconnect_one(int number) = 0;
  virtual void power_off_one(int number) = 0;
  // Ends active mode and disconnects every device.
  virtual void stop_active() = 0;
  virtual void power_off_all() = 0;
  // Switches active mode on, or scans at once when it is on.
  virtual void start_active() = 0;
  // Asks every registered device for its battery level, and logs that it did.
  virtual void battery_refresh() = 0;
};

// The requests as work for the host's daemon loop.
class HostDeviceActions final : public DeviceActions {
 public:
  explicit HostDeviceActions(DaemonController& controller) : controller_(controller) {}

  bool has_hub() const override;
  void disconnect_one(int number) override;
  void power_off_one(int number) override;
  void stop_active() override;
  void power_off_all() override;
  void start_active() override;
  void battery_refresh() override;

 private:
  DaemonController& controller_;
};

}  // namespace talviq
