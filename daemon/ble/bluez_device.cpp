// A link's life on org.bluez.Device1: connect (with its cancel) and disconnect.
#include <boost/asio/post.hpp>
#include <cstdio>

#include "daemon/ble/bluez_state.hpp"

namespace talviq {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using bluez::kDevice;
using bluez::with_name;

namespace {

bool is_timeout(const DbusError& e) {
  return e.name() == "org.freedesktop.DBus.Error.NoReply" ||
         e.name() == "org.freedesktop.DBus.Error.Timeout" ||
         e.name() == "org.freedesktop.DBus.Error.TimedOut";
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  char text[64];
  std::snprintf(text, sizeof text, "connection timed out after %.1f s", timeout.count() / 1e3);
  return text;
}

// Adapters word a full link table each their own way, and it needs advice of its own.
BleError connect_error(const DbusError& e) {
  const std::string what = e.what();
  if (what.find("limited resources") != std::string::npos ||
      what.find("0x0d") != std::string::npos || what.find("Too many") != std::string::npos) {
    return BleError("the Bluetooth adapter has no free LE link (" + what +
                    ") — disconnect a device or add a second adapter");
  }
  return BleError(with_name(e));
}

}  // namespace

asio::awaitable<void> BluezLink::connect(std::chrono::milliseconds timeout) {
  co_await state_->ensure_ready();
  const auto path = state_->device_path(address_);
  if (!path) throw BleError("device " + address_ + " is not known to Bluetooth — scan again");
  path_ = *path;
  state_->links.emplace(path_, weak_from_this());

  const auto deadline = Clock::now() + timeout;
  try {
    co_await state_->call(path_, kDevice, "Connect", {}, timeout);
  } catch (const DbusError& e) {
    if (!is_timeout(e)) throw connect_error(e);
  }
  // BlueZ may answer before the services are known; wait for them within the same time-out.
  while (!services_ready()) {
    if (Clock::now() >= deadline) {
      co_await cancel_pending_connect();
      throw BleError(timeout_text(timeout));
    }
    co_await changed_.wait_until(deadline);
  }
  up_ = true;
}

bool BluezLink::services_ready() const {
  const auto it = state_->devices.find(path_);
  return it != state_->devices.end() && it->second.connected && it->second.services_resolved;
}

// Leaves the adapter free for the next attempt instead of connecting in the background.
asio::awaitable<void> BluezLink::cancel_pending_connect() {
  try {
    co_await state_->call(path_, kDevice, "Disconnect");
  } catch (const DbusError&) {
  }
}

asio::awaitable<void> BluezLink::disconnect() {
  if (path_.empty()) co_return;
  try {
    co_await state_->call(path_, kDevice, "Disconnect");
  } catch (const DbusError& e) {
    if (e.name() != "org.bluez.Error.NotConnected") throw BleError(with_name(e));
  }
}

bool BluezLink::is_connected() const {
  if (!up_) return false;
  const auto it = state_->devices.find(path_);
  return it != state_->devices.end() && it->second.connected;
}

void BluezLink::lost() {
  if (!std::exchange(up_, false)) return;
  notify_ = nullptr;
  // Delivered later, when the central may have closed meanwhile: it looks again then.
  asio::post(state_->executor, [state = state_, on_loss = std::exchange(on_loss_, nullptr)] {
    if (on_loss && !state->closed) on_loss();
  });
}

void BluezLink::release() {
  up_ = false;
  on_loss_ = nullptr;
  notify_ = nullptr;
}

}  // namespace talviq
