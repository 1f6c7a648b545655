// Virtual kelo devices: scripted precisely by tests, or lively for trying the system without
// hardware (TALVIQ_BLE_BACKEND=sim).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "daemon/ble/ble_central.hpp"

namespace talviq {

struct SimDeviceScript {
  std::string address;
  std::optional<std::string> name;
  int rssi = -60;
  bool advertising = true;
  std::chrono::milliseconds connect_delay{0};
  std::optional<std::string> connect_error;  // the connect fails with this text
  bool connect_hangs = false;                // the connect never completes: time-out
  bool has_notify = true;                    // offers the notify characteristic
  std::optional<std::string> write_error;    // every write fails with this text
  std::chrono::milliseconds write_delay{0};  // a write takes this long to go out

  std::chrono::milliseconds disconnect_delay{0};
  // The loss notice is delivered before the disconnect returns, as some platforms signal the
  // end of a link before they answer the request that ended it.
  bool loss_before_disconnect_returns = false;
  std::string adapter;  // the pretend adapter its links go through, if any
};

// The record of a device's writes: the latest few thousand, and at most this many bytes, since
// one write may be as long as a page's message.
inline constexpr std::size_t kSimKeptWrites = 4096;
inline constexpr std::size_t kSimKeptWriteBytes = 256 * 1024;

class SimulatedCentral final : public BleCentral {
 public:
  explicit SimulatedCentral(boost::asio::any_io_executor executor);
  ~SimulatedCentral() override;

  // Lively devices with the given names: once linked they touch every 1–4 s, answer a
  // battery request, switch off on the power-off command, and report a touch of count
  // lo + 256 × hi on demand when written 0xEE lo hi.
  static std::shared_ptr<SimulatedCentral> demo(boost::asio::any_io_executor executor,
                                                const std::vector<std::string>& names);

  void add_device(SimDeviceScript script);
  // A pretend adapter, listed by adapters() with the links of the devices scripted on it.
  void add_adapter(std::string name, std::optional<int> max_links = std::nullopt);
  SimDeviceScript& script(const std::string& address);

  // Delivers a notification on the loop to every link of the device that subscribed.
  void notify(const std::string& address, Bytes data);
  // The device drops every link it has, as when it goes out of range.
  void drop_links(const std::string& address);
  // The next `count` scans fail with this text: as a BleError, or as a failure of another
  // kind, such as a bus library's own.
  void fail_scans(int count, std::string error, bool as_ble_error = true);

  bool is_connected(const std::string& address) const;
  // When each connect to the device began, oldest first (the latest kSimKeptWrites).
  std::vector<Clock::time_point> connect_attempts(const std::string& address) const;
  // The latest writes to the device, oldest first: enough for a test, bounded for a demo run
  // that takes writes all day.
  std::vector<Bytes> writes(const std::string& address) const;
  int scans_started() const { return scans_started_; }
  int scans_ended() const { return scans_ended_; }

  boost::asio::awaitable<std::vector<BleDevice>> scan(std::chrono::milliseconds duration,
                                                      bool with_advertisement_data) override;
  std::shared_ptr<BleLink> make_link(const BleDevice& device, LinkLossHandler on_loss) override;
  std::vector<AdapterStatus> adapters() const override;
  boost::asio::awaitable<void> close() override;

 private:
  struct Device;
  class Link;
  std::shared_ptr<Device> find(const std::string& address) const;
  void react_to_write(const std::shared_ptr<Device>& device, const Bytes& payload);
  void schedule_touch(const std::shared_ptr<Device>& device);

  boost::asio::any_io_executor executor_;
  std::vector<std::shared_ptr<Device>> devices_;  // in the order they were added
  std::vector<AdapterStatus> adapters_;
  int scans_started_ = 0;
  int scans_ended_ = 0;
  int failing_scans_ = 0;
  std::string scan_error_;
  bool scan_error_is_ble_ = true;

  bool lively_ = false;
  std::mt19937 random_{std::random_device{}()};
  // False once closed or destroyed; what was posted before looks at it when it runs.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talviq
