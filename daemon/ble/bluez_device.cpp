// A link's life on org.bluez.Device1: connect (with its cancel) and disconnect.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>

#include "core/scope_exit.hpp"
#include "daemon/ble/bluez_state.hpp"

namespace talviq {

namespace asio = boost::asio;
using bluez::kDevice;
using bluez::with_name;

namespace {

bool is_timeout(const DbusError& e) {
  return e.name() == "org.freedesktop.DBus.Error.NoReply" ||
         e.name() == "org.freedesktop.DBus.Error.Timeout" ||
         e.name() == "org.freedesktop.DBus.Error.TimedOut";
}

std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", duration.count() / 1e3);
  return text;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "connection timed out after " + seconds_text(timeout);
}

// What is left of a time-out, and never nothing: D-Bus takes 0 for its default.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

asio::awaitable<void> BluezLink::connect(std::chrono::milliseconds timeout) {
  co_await state_->ensure_ready();
  const auto deadline = Clock::now() + timeout;
  if (state_->device_paths(address_).empty()) co_await find_again(deadline, timeout);
  auto paths = state_->link_paths(address_);
  if (paths.empty()) {
    throw BleNoFreeLink("every Bluetooth adapter that hears it is full (" + state_->slots_text() +
                        ") — it is linked once one of their links ends");
  }
  // An adapter that refuses for lack of a free link (or maybe so) hands the device on to the
  // next one.
  Refusal refusal;
  for (auto& path : paths) {
    if (co_await connect_through(std::move(path), deadline, timeout, refusal)) co_return;
  }
  if (!refusal.sure) throw BleError(refusal.error);  // as BlueZ said it: it may be the device
  throw BleError("the Bluetooth adapter has no free LE link (" + refusal.text +
                 ") — disconnect a device or add a second adapter");
}

asio::awaitable<bool> BluezLink::connect_through(std::string path, Clock::time_point deadline,
                                                 std::chrono::milliseconds timeout,
                                                 Refusal& refusal) {
  const auto state = state_;
  path_ = std::move(path);
  dropped_ = false;
  state->links.emplace(path_, weak_from_this());
  // Holds a slot of the adapter while the link is being made.
  const auto reserved = state->connecting.insert(path_);
  const ScopeExit release([&] { state->connecting.erase(reserved); });

  const auto asked_at = Clock::now();
  try {
    co_await state->call(path_, kDevice, "Connect", {}, left_until(deadline));
  } catch (const DbusError& e) {
    const auto kind = classify_link_refusal(e.name(), e.what());
    if (kind != LinkRefusal::other) {
      state->note_refusal(path_, kind, e, asked_at);
      const std::string text = bluez::adapter_name(bluez::adapter_of(path_)) + ": " + e.what();
      refusal.text += (refusal.text.empty() ? "" : ", ") + text;
      refusal.sure = refusal.sure || kind == LinkRefusal::no_free_link;
      refusal.error = with_name(e);
      forget_path();
      co_return false;
    }
    if (!is_timeout(e)) throw BleError(with_name(e));
  }
  // BlueZ may answer before the services are known; wait for them within the same time-out.
  while (!services_ready()) {
    // No one connects it any more: the Connect went with BlueZ (its NoReply reads like a
    // time-out) or with the adapter.
    if (dropped_) {
      throw BleError(
          "Bluetooth let go of the device while connecting (bluetoothd restarted or the "
          "adapter went away)");
    }
    if (Clock::now() >= deadline) {
      co_await cancel_pending_connect();
      throw BleError(timeout_text(timeout));
    }
    co_await changed_.wait_until(deadline);
  }
  up_ = true;
  co_return true;
}

// A refused path is no longer this link's: its notices are another link's business.
void BluezLink::forget_path() {
  std::erase_if(state_->links, [this](const auto& entry) {
    return entry.first == path_ && entry.second.lock().get() == this;
  });
  path_.clear();
}

// BlueZ forgets a device that it heard but never linked once it has not heard it for a while
// (TemporaryTimeout, 30 s), although it still advertises: nobody scans meanwhile. A pairing
// candidate picked later than that is found again by a discovery of our own.
asio::awaitable<void> BluezLink::find_again(Clock::time_point deadline,
                                            std::chrono::milliseconds timeout) {
  const auto state = state_;
  state->searches.emplace(address_, weak_from_this());
  const ScopeExit done([&] { state->stop_searching(this); });
  co_await state->begin_discovery();
  bool found = false;
  std::exception_ptr failure;
  try {
    while (!(found = !state->device_paths(address_).empty()) && Clock::now() < deadline)
      co_await changed_.wait_until(deadline);
  } catch (...) {
    failure = std::current_exception();  // a cancellation: the session ends without us
  }
  if (failure) {
    state->end_discovery_later();
    std::rethrow_exception(failure);
  }
  co_await state->end_discovery();
  if (!found) {
    throw BleError("device " + address_ + " not found within " + seconds_text(timeout) +
                   " — is it switched on and in range?");
  }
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
  if (!std::exchange(up_, false)) {
    dropped_ = true;
    changed_.notify();
    return;
  }
  notify_ = nullptr;
  // Delivered later, when the central may have closed meanwhile: it looks again then.
  asio::post(state_->executor, [state = state_, on_loss = std::exchange(on_loss_, nullptr)] {
    if (on_loss && !state->closed) on_loss();
  });
}

std::string BluezLink::adapter() const {
  return up_ ? bluez::adapter_name(bluez::adapter_of(path_)) : std::string();
}

void BluezLink::release() {
  up_ = false;
  on_loss_ = nullptr;
  notify_ = nullptr;
}

}  // namespace talviq
