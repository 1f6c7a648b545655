// One Bluetooth LE link to one kelo device: connect, subscribe, turn notifications into
// events, write, disconnect, power off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>

#include "daemon/ble/ble_central.hpp"

namespace talviq {

class BleManager;

class ConnectedDevice : public std::enable_shared_from_this<ConnectedDevice> {
 public:
  // The name is the advertised one, or "$vyra-{n}-" when the device advertised none.
  ConnectedDevice(BleDevice ble_device, int number, BleManager& manager);

  int number() const { return number_; }
  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  const BleDevice& ble_device() const { return ble_device_; }

  bool is_connected() const { return client_ && client_->is_connected(); }

  // Links, subscribes and announces device_connected; false (logged) on any failure.
  boost::asio::awaitable<bool> connect();
  // Without response; false on a dropped link (silently) or a failed write (logged).
  boost::asio::awaitable<bool> write(Bytes payload);
  boost::asio::awaitable<void> disconnect();
  // Power-off bytes, a short wait, disconnect; the result is the write's.
  boost::asio::awaitable<bool> power_off();

 private:
  LinkLossHandler loss_notice();
  NotifyHandler notify_handler();
  void on_disconnect();
  void on_notify(std::span<const std::uint8_t> data);

  BleDevice ble_device_;
  int number_;
  std::string name_;
  std::string address_;
  std::shared_ptr<BleLink> client_;
  BleManager& manager_;
};

}  // namespace talviq
