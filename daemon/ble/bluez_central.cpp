#include "daemon/ble/bluez_central.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "core/async.hpp"
#include "core/scope_exit.hpp"
#include "core/text_util.hpp"
#include "daemon/ble/bluez_state.hpp"
#include "daemon/ble/device_protocol.hpp"

namespace talviq {

namespace asio = boost::asio;
using bluez::DeviceInfo;
using bluez::kBluez;
using bluez::kObjectManager;
using bluez::ManagedObjects;
using bluez::ScanWindow;
using bluez::with_name;

namespace {

bool is_missing_service(const DbusError& e) {
  return e.name() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         e.name() == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// Weakly: the bus keeps its handlers and the state keeps the bus, so a strong reference would
// keep both for ever.
sdbus::message_handler forward_to(std::weak_ptr<BluezCentral::State> weak,
                                  void (BluezCentral::State::*handler)(sdbus::Message&)) {
  return [weak = std::move(weak), handler](sdbus::Message& message) {
    if (auto self = weak.lock()) (self.get()->*handler)(message);
  };
}

// A kelo device that BlueZ holds linked for nobody here: a link that a run of ours left behind
// when it ended without disconnecting (a crash, kill -9), which bluetoothd keeps. Linked, it
// does not advertise, so no scan would ever hear it again. This run's own links are not
// listed (a linked device is not advertising), nor are linked devices of other kinds.
bool orphaned_kelo_link(const BluezCentral::State& state, const std::string& path,
                        const DeviceInfo& device) {
  if (!device.connected || !device.name || !has_device_prefix(*device.name)) return false;
  const auto [first, last] = state.links.equal_range(path);
  return std::none_of(first, last, [](const auto& entry) {
    const auto link = entry.second.lock();
    return link && link->is_connected();
  });
}

// The devices that the window heard on the adapters in use, still known to BlueZ, then the
// kelo devices that an earlier run left linked: each address once, however many adapters
// heard it, with the strongest signal any of them had.
std::vector<BleDevice> heard_in(const BluezCentral::State& state, const ScanWindow& window,
                                bool with_advertisement_data) {
  std::vector<BleDevice> seen;
  const auto add = [&](const std::string& path, const DeviceInfo& device) {
    if (!state.usable(bluez::adapter_of(path))) return;
    const auto rssi = with_advertisement_data ? device.rssi : std::nullopt;
    const auto same = std::find_if(seen.begin(), seen.end(),
                                   [&](const BleDevice& d) { return d.address == device.address; });
    if (same == seen.end()) {
      seen.push_back({device.address, device.name, rssi});
      return;
    }
    if (!same->name) same->name = device.name;
    if (rssi && (!same->rssi || *rssi > *same->rssi)) same->rssi = rssi;
  };
  for (const auto& path : window.heard) {
    if (const auto it = state.devices.find(path); it != state.devices.end()) add(path, it->second);
  }
  for (const auto& [path, device] : state.devices) {
    if (!orphaned_kelo_link(state, path, device)) continue;
    if (std::find(window.heard.begin(), window.heard.end(), path) != window.heard.end()) continue;
    add(path, device);
  }
  return seen;
}

}  // namespace

BluezOptions BluezOptions::from_environment() {
  BluezOptions options;
  if (const char* names = std::getenv("TALVIQ_BLE_ADAPTER")) {
    for (auto& name : split_commas(names)) {
      if (!name.empty()) options.adapters.push_back(std::move(name));
    }
  }
  return options;
}

void BluezOptions::read_settings(const Json& record) {
  const auto ble = record.find("ble");
  if (ble == record.end() || !ble->is_object()) return;
  const auto adapters = ble->find("adapters");
  if (adapters == ble->end() || adapters->is_null()) return;
  if (!adapters->is_object()) {
    spdlog::warn(
        "Bluetooth settings: ble.adapters is {}, not an object; every adapter's link "
        "slots are learned",
        clip_for_log(to_wire(*adapters, TextMode::as_is)));
    return;
  }
  for (const auto& [name, entry] : adapters->items()) {
    if (!entry.is_object()) {
      spdlog::warn(
          "Bluetooth settings: ble.adapters.{} is {}, not an object such as {{\"max_links\": "
          "5}}; the adapter's link slots are learned",
          clip_for_log(name), clip_for_log(to_wire(entry, TextMode::as_is)));
      continue;
    }
    const auto max = entry.find("max_links");
    if (max == entry.end() || max->is_null()) continue;
    if (max->is_number_integer() && max->get<std::int64_t>() >= 1 &&
        max->get<std::int64_t>() <= 1000) {
      max_links[name] = max->get<int>();
      continue;
    }
    spdlog::warn(
        "Bluetooth settings: ble.adapters.{}.max_links is {}, not a whole number from 1 to "
        "1000; the adapter's link slots are learned",
        clip_for_log(name), clip_for_log(to_wire(*max, TextMode::as_is)));
  }
}

BluezCentral::BluezCentral(asio::any_io_executor executor, BluezOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {}

BluezCentral::~BluezCentral() {
  state_->tasks.cancel_all();
}

asio::awaitable<std::vector<BleDevice>> BluezCentral::scan(std::chrono::milliseconds duration,
                                                           bool with_advertisement_data) {
  const auto state = state_;
  co_await state->ensure_ready();
  ScanWindow window;
  state->windows.push_back(&window);
  const ScopeExit close([&] { state->windows.remove(&window); });

  co_await state->begin_discovery();
  // A cancellation that arrived before the wait (say, just as StartDiscovery answered) makes
  // the wait throw at once, which would skip ending the session: look first.
  bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (!cancelled) {
    SteadyTimer timer(state->executor, duration);
    const auto [error] = co_await timer.async_wait();
    cancelled = is_cancellation(error);
  }
  if (cancelled) {
    // Cancelled: the session still has to end, without this task.
    state->end_discovery_later();
    throw_cancelled();
  }
  // Read before the session ends: stopping it clears the signal strengths.
  auto seen = heard_in(*state, window, with_advertisement_data);
  co_await state->end_discovery();
  co_return seen;
}

std::shared_ptr<BleLink> BluezCentral::make_link(const BleDevice& device, LinkLossHandler on_loss) {
  return std::make_shared<BluezLink>(state_, device.address, std::move(on_loss));
}

std::vector<AdapterStatus> BluezCentral::adapters() const {
  return state_->closed ? std::vector<AdapterStatus>{} : state_->adapter_statuses();
}

std::vector<bool> BluezCentral::has_free_links(const std::vector<BleDevice>& devices) const {
  return state_->free_links_for(devices);
}

asio::awaitable<void> BluezCentral::close() {
  const auto state = state_;
  co_await state->tasks.join();  // a discovery session that still has to end
  state->closed = true;
  for (const auto& [path, weak] : state->links) {
    if (auto link = weak.lock()) link->release();
  }
  state->links.clear();
  state->notify_routes.clear();
  // Its descriptor and time-out waits end with it, so the loop can run out of work.
  state->bus.reset();
}

asio::awaitable<sdbus::MethodReply> BluezCentral::State::call(
    const std::string& path, const char* interface, const char* method,
    const std::function<void(sdbus::MethodCall&)>& fill,
    std::optional<std::chrono::milliseconds> timeout) {
  co_return co_await bus->call(kBluez, path, interface, method, fill,
                               timeout.value_or(options.call_timeout));
}

void BluezCentral::State::open_bus() {
  try {
    bus = std::make_unique<DbusConnection>(executor);
  } catch (const DbusError& e) {
    throw BleError("cannot reach the system D-Bus (" + std::string(e.what()) +
                   ") — is dbus running?");
  }
  const std::weak_ptr<State> weak = weak_from_this();
  bus->on_lost([weak](const std::string& why) {
    if (auto self = weak.lock()) self->on_bus_lost(why);
  });
  bus->add_match(
      "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
      "member='PropertiesChanged',path_namespace='/org/bluez'",
      forward_to(weak, &State::on_properties_changed));
  bus->add_match(
      "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',path='/'",
      forward_to(weak, &State::on_object_manager_signal));
  bus->add_match(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='org.bluez'",
      forward_to(weak, &State::on_name_owner_changed));
}

asio::awaitable<void> BluezCentral::State::ensure_ready() {
  if (closed) throw BleError("Bluetooth is closed: the daemon is stopping");
  if (bus && bus->lost()) {
    bus.reset();
    synced = false;
  }
  if (!bus) open_bus();
  if (!synced) {
    ManagedObjects objects;
    try {
      auto reply = co_await call("/", kObjectManager, "GetManagedObjects");
      reply >> objects;
    } catch (const DbusError& e) {
      if (is_missing_service(e)) {
        throw BleError("Bluetooth service not found — is bluetoothd running?");
      }
      throw BleError("cannot read Bluetooth state: " + with_name(e));
    } catch (const sdbus::Error& e) {
      throw BleError("cannot read Bluetooth state: " + std::string(e.what()));
    }
    sync(std::move(objects));
  }
  check_usable();
}

}  // namespace talviq
