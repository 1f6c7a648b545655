// One Bluetooth LE link to one kelo device: connect, subscribe, turn notifications into
// events, write, disconnect, power off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/event_sink.hpp"
#include "daemon/ble/ble_central.hpp"

namespace talviq {

class ConnectedDevice;

// What a device link needs from the hub that owns it.
struct DeviceContext {
  BleCentral& central;
  EventSink& events;
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds power_off_wait;
  // Told, after the loss's event, when the link went down without anyone here asking.
  std::function<void(const std::shared_ptr<ConnectedDevice>&)> dropped = nullptr;
};

class ConnectedDevice : public std::enable_shared_from_this<ConnectedDevice> {
 public:
  // The name is the advertised one, or "$vyra-{n}-" when the device advertised none.
  ConnectedDevice(BleDevice ble_device, int number, DeviceContext context);

  int number() const { return number_; }
  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  const BleDevice& ble_device() const { return ble_device_; }

  bool is_connected() const { return client_ && client_->is_connected(); }
  // The adapter of the link while it is up ("hci1"); empty otherwise or when unknown.
  std::string adapter() const { return is_connected() ? client_->adapter() : std::string(); }

  // Links, subscribes and announces device_connected; false (logged) on any failure.
  boost::asio::awaitable<bool> connect();
  // Without response; false on a dropped link (silently) or a failed write (logged).
  boost::asio::awaitable<bool> write(Bytes payload);
  boost::asio::awaitable<void> disconnect();
  // A newer object for the same device has linked it and takes over: this one lets go of the
  // link without ending it, and reports no loss for it.
  void hand_over();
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
  DeviceContext context_;
  // A platform may signal the end of a link before it answers the disconnect that ended it;
  // the loss is then told after the disconnect has returned, so that whoever asked for it
  // speaks first.
  bool disconnecting_ = false;
  bool loss_held_ = false;
  // The link is being ended from here (disconnect, power-off, a newer object): its loss was
  // asked for.
  bool ending_ = false;
};

}  // namespace talviq
