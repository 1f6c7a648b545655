// A link's traffic on org.bluez.GattCharacteristic1: notifications in, writes out.
#include <cstring>

#include "daemon/ble/bluez_state.hpp"

namespace talviq {

namespace asio = boost::asio;
using bluez::kCharacteristic;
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

// Nearly all of the bus traffic: Value is read where it lies in the message, without building
// the map of every changed property. Throws sdbus::Error on a malformed message.
void BluezCentral::State::route_notification(sdbus::Message& message) {
  const auto route = notify_routes.find(message.getPath());
  if (route == notify_routes.end()) return;
  const auto link = route->second.lock();
  if (!link) return;
  message.enterContainer("{sv}");
  while (message.enterDictEntry("sv")) {
    char* name = nullptr;
    message >> name;
    std::string type, contents;
    message.peekType(type, contents);
    if (std::strcmp(name, "Value") != 0 || contents != "ay") {
      sdbus::Variant skipped;
      message >> skipped;
      message.exitDictEntry();
      continue;
    }
    std::vector<std::uint8_t> value;
    message.enterVariant("ay");
    message >> value;
    link->deliver(value);
    return;
  }
}

// Called inside the bus processing, so that every client has a touch before the next message
// is read. A notification handler hands its event on and touches no bus.
void BluezLink::deliver(std::span<const std::uint8_t> value) {
  if (up_ && notify_) notify_(value);
}

}  // namespace talviq
