#include "daemon/device/connected_device.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/events.hpp"
#include "core/scope_exit.hpp"
#include "daemon/ble/device_protocol.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace {

std::string byte_list(std::span<const std::uint8_t> data) {
  std::string out = "[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(data[i]);
  }
  return out + "]";
}

}  // namespace

ConnectedDevice::ConnectedDevice(BleDevice ble_device, int number, DeviceContext context)
    : ble_device_(std::move(ble_device)),
      number_(number),
      name_(ble_device_.name ? *ble_device_.name
                             : std::string(DEVICE_NAME_PREFIX) + std::to_string(number) + "-"),
      address_(ble_device_.address),
      context_(context) {}

// The callbacks are made outside the coroutine: g++ 12 mishandles lambdas with captures
// created inside a coroutine body (the captured weak pointer went uncounted).
LinkLossHandler ConnectedDevice::loss_notice() {
  // The notice keeps the device alive until it has been told, so that a device removed
  // from the registry right after its disconnect still reports the loss. Only a link that
  // is still ours reports it: one dropped after a failed connect has no event to send.
  return [self = shared_from_this()] {
    if (self->client_) self->on_disconnect();
  };
}

NotifyHandler ConnectedDevice::notify_handler() {
  return [weak = weak_from_this()](std::span<const std::uint8_t> data) {
    if (auto self = weak.lock()) self->on_notify(data);
  };
}

asio::awaitable<bool> ConnectedDevice::connect() {
  bool cancelled = false;
  try {
    client_ = context_.central.make_link(ble_device_, loss_notice());
    co_await client_->connect(context_.connect_timeout);
    co_await client_->start_notify(NUS_NOTIFY, notify_handler());
    spdlog::info("✓ Connected {} (#{}) {}", name_, number_, address_);
    Json event = events::device_connected(number_, name_);
    context_.events.broadcast(std::move(event));
    co_return true;
  } catch (const std::exception& e) {
    cancelled = is_cancellation(e);  // the run is ending: no failure of the device
    if (!cancelled) spdlog::warn("✗ Connect {} failed: {}", name_, e.what());
  }
  // A link that came up but could not subscribe is closed, not left dangling; so is one cut
  // short by a cancellation, which the platform may still be making.
  if (auto link = std::exchange(client_, nullptr); link && (cancelled || link->is_connected())) {
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    try {
      co_await link->disconnect();
    } catch (const std::exception&) {
    }
  }
  if (cancelled) throw_cancelled();
  co_return false;
}

asio::awaitable<bool> ConnectedDevice::write(Bytes payload) {
  if (!is_connected()) co_return false;
  try {
    co_await client_->write_without_response(NUS_WRITE, std::move(payload));
    co_return true;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    spdlog::warn("write to {} failed: {}", name_, e.what());
  }
  co_return false;
}

asio::awaitable<void> ConnectedDevice::disconnect() {
  if (!is_connected()) co_return;
  ending_ = true;
  disconnecting_ = true;
  const ScopeExit done([&] {
    disconnecting_ = false;
    if (std::exchange(loss_held_, false)) {
      context_.events.report_later(events::device_disconnected(number_, name_));
    }
  });
  try {
    co_await client_->disconnect();
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    // The link is going away either way; its loss notice follows.
  }
}

void ConnectedDevice::hand_over() {
  ending_ = true;
  if (client_) client_->release();
}

asio::awaitable<bool> ConnectedDevice::power_off() {
  if (!is_connected()) co_return false;
  // The device may end the link itself once it has the command, before our disconnect.
  ending_ = true;
  const bool ok = co_await write(POWER_OFF_BYTES);
  Timer pause(co_await asio::this_coro::executor, context_.power_off_wait);
  co_await pause.async_wait(asio::use_awaitable);
  co_await disconnect();
  if (ok) {
    spdlog::info("⏻ Power-off sent to {} (#{})", name_, number_);
  } else {
    spdlog::warn("⏻ Power-off write FAILED to {} (#{})", name_, number_);
  }
  co_return ok;
}

void ConnectedDevice::on_disconnect() {
  spdlog::info("✗ Disconnected {} (#{})", name_, number_);
  if (disconnecting_) {
    loss_held_ = true;
    return;
  }
  context_.events.report(events::device_disconnected(number_, name_));
  if (!ending_ && context_.dropped) context_.dropped(shared_from_this());
}

void ConnectedDevice::on_notify(std::span<const std::uint8_t> data) {
  const auto decoded = decode_notification(data);
  if (!decoded) {
    spdlog::debug("notify ignored (unexpected length={}): {}", data.size(), byte_list(data));
    return;
  }
  if (const auto* battery = std::get_if<BatteryReport>(&*decoded)) {
    context_.events.report(events::device_battery(number_, battery->raw_level, data));
  } else {
    context_.events.report(
        events::device_touch(number_, std::get<Touch>(*decoded).response_time, data));
  }
}

}  // namespace talviq
