// A link's traffic on org.bluez.GattCharacteristic1: notifications in, writes out.
#include <boost/asio/post.hpp>

#include "daemon/ble/bluez_state.hpp"

namespace talviq {

namespace asio = boost::asio;
using bluez::kCharacteristic;
using bluez::Properties;
using bluez::property;
using bluez::with_name;

namespace {

// Made outside the writing coroutine: g++ 12 mishandles lambda captures created in one.
std::function<void(sdbus::MethodCall&)> write_command(const Bytes& payload) {
  return [&payload](sdbus::MethodCall& m) {
    m << payload
      << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string("command"))}};
  };
}

}  // namespace

asio::awaitable<void> BluezLink::start_notify(std::string_view uuid, NotifyHandler handler) {
  if (!up_) throw BleError("not connected");
  const auto path = state_->characteristic_path(path_, uuid);
  if (!path) throw BleError("characteristic " + std::string(uuid) + " not found on the device");
  // Routed before StartNotify, so that no early notification is lost.
  notify_ = std::move(handler);
  state_->notify_routes[*path] = weak_from_this();
  const auto turn = co_await gatt_.scoped();
  try {
    co_await state_->call(*path, kCharacteristic, "StartNotify");
  } catch (const DbusError& e) {
    throw BleError("cannot subscribe to notifications: " + with_name(e));
  }
}

asio::awaitable<void> BluezLink::write_without_response(std::string_view uuid, Bytes payload) {
  if (!is_connected()) throw BleError("not connected");
  const auto path = state_->characteristic_path(path_, uuid);
  if (!path) throw BleError("characteristic " + std::string(uuid) + " not found on the device");
  const auto turn = co_await gatt_.scoped();
  const auto fill = write_command(payload);
  try {
    co_await state_->call(*path, kCharacteristic, "WriteValue", fill);
  } catch (const DbusError& e) {
    throw BleError(with_name(e));
  }
}

void BluezCentral::State::route_notification(const std::string& path, const Properties& changed) {
  const auto route = notify_routes.find(path);
  if (route == notify_routes.end()) return;
  if (const auto value = property<std::vector<std::uint8_t>>(changed, "Value")) {
    if (auto link = route->second.lock()) link->deliver(*value);
  }
}

void BluezLink::deliver(std::vector<std::uint8_t> value) {
  if (!up_ || !notify_) return;
  asio::post(state_->executor, [self = shared_from_this(), value = std::move(value)] {
    if (self->up_ && self->notify_) self->notify_(value);
  });
}

}  // namespace talviq
