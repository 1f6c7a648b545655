#include "daemon/ble/bluez_central.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>

#include "core/async_mutex.hpp"
#include "core/task_group.hpp"
#include "daemon/ble/dbus_connection.hpp"

namespace talviq {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

template <typename T>
std::optional<T> property(const Properties& properties, const char* name) {
  const auto it = properties.find(name);
  if (it == properties.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

bool contains(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_timeout(const DbusError& e) {
  return e.name() == "org.freedesktop.DBus.Error.NoReply" ||
         e.name() == "org.freedesktop.DBus.Error.Timeout" ||
         e.name() == "org.freedesktop.DBus.Error.TimedOut";
}

bool is_missing_service(const DbusError& e) {
  return e.name() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         e.name() == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

std::string with_name(const DbusError& e) {
  return std::string(e.what()) + " (" + e.name() + ")";
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  char text[64];
  std::snprintf(text, sizeof text, "connection timed out after %.1f s", timeout.count() / 1e3);
  return text;
}

struct AdapterInfo {
  bool powered = false;
};

struct DeviceInfo {
  std::string address;
  std::optional<std::string> name;
  std::optional<int> rssi;
  bool connected = false;
  bool services_resolved = false;
};

struct ScanWindow {
  std::vector<std::string> heard;  // device paths, in the order first heard
};

}  // namespace

class BluezLink;

struct BluezCentral::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, BluezOptions o)
      : executor(std::move(ex)), options(std::move(o)), discovery_lock(executor), tasks(executor) {}

  asio::any_io_executor executor;
  BluezOptions options;
  std::unique_ptr<DbusConnection> bus;
  bool synced = false;
  std::string adapter_path;
  std::map<std::string, AdapterInfo> adapters;
  std::map<std::string, DeviceInfo> devices;
  std::map<std::string, std::string> characteristics;  // path → UUID
  AsyncMutex discovery_lock;
  int scanners = 0;
  bool discovering = false;
  std::list<ScanWindow*> windows;
  std::multimap<std::string, std::weak_ptr<BluezLink>> links;     // by device path
  std::map<std::string, std::weak_ptr<BluezLink>> notify_routes;  // by characteristic path
  TaskGroup tasks;

  asio::awaitable<sdbus::MethodReply> call(const std::string& path, const char* interface,
                                           const char* method,
                                           const std::function<void(sdbus::MethodCall&)>& fill = {},
                                           std::optional<std::chrono::milliseconds> timeout = {}) {
    co_return co_await bus->call(kBluez, path, interface, method, fill,
                                 timeout.value_or(options.call_timeout));
  }

  asio::awaitable<void> ensure_ready();
  void open_bus();
  void sync(ManagedObjects objects);
  void choose_adapter();
  void add_object(const std::string& path, const Interfaces& interfaces);
  void remove_object(const std::string& path, const std::vector<std::string>& interfaces);
  void on_properties_changed(sdbus::Message& message);
  void on_bluez_gone();
  void device_changed(const std::string& path);
  void heard(const std::string& path);
  std::optional<std::string> device_path(const std::string& address) const;
  std::optional<std::string> characteristic_path(const std::string& device,
                                                 std::string_view uuid) const;
  asio::awaitable<void> begin_discovery();
  asio::awaitable<void> end_discovery();
};

// One link to one device through BlueZ.
class BluezLink final : public BleLink, public std::enable_shared_from_this<BluezLink> {
 public:
  BluezLink(std::shared_ptr<BluezCentral::State> state, std::string address,
            LinkLossHandler on_loss)
      : state_(std::move(state)),
        address_(std::move(address)),
        on_loss_(std::move(on_loss)),
        changed_(state_->executor),
        gatt_(state_->executor) {}

  asio::awaitable<void> connect(std::chrono::milliseconds timeout) override;
  asio::awaitable<void> start_notify(std::string_view uuid, NotifyHandler handler) override;
  asio::awaitable<void> write_without_response(std::string_view uuid, Bytes payload) override;
  asio::awaitable<void> disconnect() override;

  bool is_connected() const override {
    if (!up_) return false;
    const auto it = state_->devices.find(path_);
    return it != state_->devices.end() && it->second.connected;
  }

  // The device's properties changed: a waiting connect looks again.
  void poke() { changed_.cancel(); }

  // The link went down (or BlueZ went away): the loss notice, once.
  void lost() {
    if (!std::exchange(up_, false)) return;
    notify_ = nullptr;
    asio::post(state_->executor, [on_loss = std::exchange(on_loss_, nullptr)] {
      if (on_loss) on_loss();
    });
  }

  void deliver(std::vector<std::uint8_t> value) {
    if (!up_ || !notify_) return;
    asio::post(state_->executor, [self = shared_from_this(), value = std::move(value)] {
      if (self->up_ && self->notify_) self->notify_(value);
    });
  }

 private:
  asio::awaitable<void> cancel_pending_connect();

  std::shared_ptr<BluezCentral::State> state_;
  std::string address_;
  std::string path_;
  LinkLossHandler on_loss_;
  NotifyHandler notify_;
  asio::steady_timer changed_;
  AsyncMutex gatt_;  // one GATT operation in flight per device
  bool up_ = false;
};

// ---- bus and object cache ----------------------------------------------------------------

void BluezCentral::State::open_bus() {
  try {
    bus = std::make_unique<DbusConnection>(executor);
  } catch (const DbusError& e) {
    throw BleError("cannot reach the system D-Bus (" + std::string(e.what()) +
                   ") — is dbus running?");
  }
  const std::weak_ptr<State> weak = weak_from_this();
  bus->on_lost([weak](const std::string& why) {
    if (auto self = weak.lock()) {
      spdlog::warn("Bluetooth: D-Bus connection lost: {}", why);
      self->on_bluez_gone();
    }
  });
  bus->add_match(
      "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
      "member='PropertiesChanged',path_namespace='/org/bluez'",
      [weak](sdbus::Message& message) {
        if (auto self = weak.lock()) self->on_properties_changed(message);
      });
  bus->add_match(
      "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',path='/'",
      [weak](sdbus::Message& message) {
        auto self = weak.lock();
        if (!self || !self->synced) return;  // the next sync reads everything anyway
        try {
          sdbus::ObjectPath path;
          if (message.getMemberName() == "InterfacesAdded") {
            Interfaces interfaces;
            message >> path >> interfaces;
            self->add_object(path, interfaces);
          } else if (message.getMemberName() == "InterfacesRemoved") {
            std::vector<std::string> interfaces;
            message >> path >> interfaces;
            self->remove_object(path, interfaces);
          }
        } catch (const sdbus::Error& e) {
          spdlog::debug("Bluetooth: unreadable ObjectManager signal: {}", e.what());
        }
      });
  bus->add_match(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='org.bluez'",
      [weak](sdbus::Message& message) {
        auto self = weak.lock();
        if (!self) return;
        std::string name, old_owner, new_owner;
        try {
          message >> name >> old_owner >> new_owner;
        } catch (const sdbus::Error&) {
          return;
        }
        if (new_owner.empty()) {
          spdlog::warn("Bluetooth: bluetoothd went away");
          self->on_bluez_gone();
        } else {
          self->synced = false;  // a new bluetoothd: read its objects afresh
        }
      });
}

asio::awaitable<void> BluezCentral::State::ensure_ready() {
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
  choose_adapter();
}

void BluezCentral::State::sync(ManagedObjects objects) {
  adapters.clear();
  devices.clear();
  characteristics.clear();
  for (const auto& [path, interfaces] : objects)
    add_object(path, interfaces);
  synced = true;
  // Links whose devices BlueZ no longer has are gone.
  for (auto it = links.begin(); it != links.end(); ++it) {
    if (!devices.contains(it->first)) {
      if (auto link = it->second.lock()) link->lost();
    }
  }
}

void BluezCentral::State::choose_adapter() {
  if (!options.adapter.empty()) {
    const std::string path = "/org/bluez/" + options.adapter;
    const auto it = adapters.find(path);
    if (it == adapters.end()) {
      throw BleError("Bluetooth adapter " + options.adapter + " not found — is it plugged in?");
    }
    if (!it->second.powered) {
      throw BleError("Bluetooth adapter " + options.adapter +
                     " is powered off — switch Bluetooth on");
    }
    adapter_path = path;
    return;
  }
  for (const auto& [path, adapter] : adapters) {
    if (adapter.powered) {
      adapter_path = path;
      return;
    }
  }
  if (adapters.empty()) throw BleError("Bluetooth adapter not found — is bluetoothd running?");
  throw BleError("Bluetooth adapter " + adapters.begin()->first.substr(11) +
                 " is powered off — switch Bluetooth on");
}

void BluezCentral::State::add_object(const std::string& path, const Interfaces& interfaces) {
  if (const auto adapter = interfaces.find(kAdapter); adapter != interfaces.end()) {
    adapters[path].powered = property<bool>(adapter->second, "Powered").value_or(false);
  }
  if (const auto device = interfaces.find(kDevice); device != interfaces.end()) {
    const Properties& p = device->second;
    DeviceInfo info;
    info.address = property<std::string>(p, "Address").value_or("");
    info.name = property<std::string>(p, "Name");
    if (const auto rssi = property<std::int16_t>(p, "RSSI")) info.rssi = *rssi;
    info.connected = property<bool>(p, "Connected").value_or(false);
    info.services_resolved = property<bool>(p, "ServicesResolved").value_or(false);
    const bool advertised = info.rssi.has_value();
    devices[path] = std::move(info);
    if (advertised) heard(path);
    device_changed(path);
  }
  if (const auto characteristic = interfaces.find(kCharacteristic);
      characteristic != interfaces.end()) {
    characteristics[path] = property<std::string>(characteristic->second, "UUID").value_or("");
  }
}

void BluezCentral::State::remove_object(const std::string& path,
                                        const std::vector<std::string>& interfaces) {
  if (contains(interfaces, kAdapter)) adapters.erase(path);
  if (contains(interfaces, kCharacteristic)) {
    characteristics.erase(path);
    notify_routes.erase(path);
  }
  if (contains(interfaces, kDevice)) {
    devices.erase(path);
    const auto [first, last] = links.equal_range(path);
    for (auto it = first; it != last; ++it) {
      if (auto link = it->second.lock()) link->lost();
    }
  }
}

void BluezCentral::State::on_properties_changed(sdbus::Message& message) {
  std::string interface;
  Properties changed;
  std::vector<std::string> invalidated;
  try {
    message >> interface >> changed >> invalidated;
  } catch (const sdbus::Error& e) {
    spdlog::debug("Bluetooth: unreadable PropertiesChanged: {}", e.what());
    return;
  }
  const std::string path = message.getPath();
  if (interface == kCharacteristic) {
    // The hot path: a notification from a device.
    const auto route = notify_routes.find(path);
    if (route == notify_routes.end()) return;
    if (const auto value = property<std::vector<std::uint8_t>>(changed, "Value")) {
      if (auto link = route->second.lock()) link->deliver(*value);
    }
  } else if (interface == kDevice) {
    const auto it = devices.find(path);
    if (it == devices.end()) return;
    DeviceInfo& device = it->second;
    if (auto name = property<std::string>(changed, "Name")) device.name = std::move(name);
    if (const auto rssi = property<std::int16_t>(changed, "RSSI")) {
      device.rssi = *rssi;
      heard(path);
    }
    if (contains(invalidated, "RSSI")) device.rssi.reset();
    if (const auto resolved = property<bool>(changed, "ServicesResolved")) {
      device.services_resolved = *resolved;
    }
    if (const auto connected = property<bool>(changed, "Connected")) {
      device.connected = *connected;
      if (!*connected) {
        const auto [first, last] = links.equal_range(path);
        for (auto link_it = first; link_it != last; ++link_it) {
          if (auto link = link_it->second.lock()) link->lost();
        }
      }
    }
    device_changed(path);
  } else if (interface == kAdapter) {
    if (const auto powered = property<bool>(changed, "Powered")) adapters[path].powered = *powered;
  }
}

void BluezCentral::State::on_bluez_gone() {
  synced = false;
  discovering = false;
  adapters.clear();
  devices.clear();
  characteristics.clear();
  notify_routes.clear();
  for (const auto& [path, weak] : links) {
    if (auto link = weak.lock()) link->lost();
  }
}

void BluezCentral::State::device_changed(const std::string& path) {
  std::erase_if(links, [](const auto& entry) { return entry.second.expired(); });
  const auto [first, last] = links.equal_range(path);
  for (auto it = first; it != last; ++it) {
    if (auto link = it->second.lock()) link->poke();
  }
}

void BluezCentral::State::heard(const std::string& path) {
  for (ScanWindow* window : windows) {
    if (std::find(window->heard.begin(), window->heard.end(), path) == window->heard.end()) {
      window->heard.push_back(path);
    }
  }
}

std::optional<std::string> BluezCentral::State::device_path(const std::string& address) const {
  const std::string prefix = adapter_path + "/";
  for (const auto& [path, device] : devices) {
    if (device.address == address && path.starts_with(prefix)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> BluezCentral::State::characteristic_path(const std::string& device,
                                                                    std::string_view uuid) const {
  const std::string prefix = device + "/";
  for (const auto& [path, characteristic_uuid] : characteristics) {
    if (path.starts_with(prefix) && characteristic_uuid == uuid) return path;
  }
  return std::nullopt;
}

// ---- discovery ---------------------------------------------------------------------------

asio::awaitable<void> BluezCentral::State::begin_discovery() {
  const auto turn = co_await discovery_lock.scoped();
  ++scanners;
  if (discovering) co_return;  // overlapping scans share one discovery session
  try {
    co_await call(adapter_path, kAdapter, "SetDiscoveryFilter", [](sdbus::MethodCall& m) {
      m << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))}};
    });
    co_await call(adapter_path, kAdapter, "StartDiscovery");
    discovering = true;
  } catch (const DbusError& e) {
    --scanners;
    if (e.name() == "org.bluez.Error.InProgress") {
      throw BleError(
          "another program is scanning already (org.bluez.Error.InProgress) — "
          "try again in a moment");
    }
    if (e.name() == "org.bluez.Error.NotReady") {
      throw BleError("Bluetooth adapter is not ready — is it powered on?");
    }
    throw BleError("cannot start scanning: " + with_name(e));
  }
}

asio::awaitable<void> BluezCentral::State::end_discovery() {
  const auto turn = co_await discovery_lock.scoped();
  if (--scanners > 0 || !discovering) co_return;
  discovering = false;
  try {
    co_await call(adapter_path, kAdapter, "StopDiscovery");
  } catch (const DbusError& e) {
    spdlog::debug("Bluetooth: StopDiscovery: {}", with_name(e));
  }
}

// ---- the link ----------------------------------------------------------------------------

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
    if (!is_timeout(e)) {
      const std::string what = e.what();
      if (what.find("limited resources") != std::string::npos ||
          what.find("0x0d") != std::string::npos || what.find("Too many") != std::string::npos) {
        throw BleError("the Bluetooth adapter has no free LE link (" + what +
                       ") — disconnect a device or add a second adapter");
      }
      throw BleError(with_name(e));
    }
  }
  // BlueZ may answer before the services are known; wait for them within the same time-out.
  for (;;) {
    const auto it = state_->devices.find(path_);
    if (it != state_->devices.end() && it->second.connected && it->second.services_resolved) break;
    if (Clock::now() >= deadline) {
      co_await cancel_pending_connect();
      throw BleError(timeout_text(timeout));
    }
    changed_.expires_at(deadline);
    co_await changed_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  up_ = true;
}

// Leaves the adapter free for the next attempt instead of connecting in the background.
asio::awaitable<void> BluezLink::cancel_pending_connect() {
  try {
    co_await state_->call(path_, kDevice, "Disconnect");
  } catch (const DbusError&) {
  }
}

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
  try {
    co_await state_->call(*path, kCharacteristic, "WriteValue", [&payload](sdbus::MethodCall& m) {
      m << payload
        << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string("command"))}};
    });
  } catch (const DbusError& e) {
    throw BleError(with_name(e));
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

// ---- the central -------------------------------------------------------------------------

namespace {

// Keeps the state alive until the session has ended, also when the central itself goes away
// meanwhile.
asio::awaitable<void> end_discovery_owned(std::shared_ptr<BluezCentral::State> state) {
  co_await state->end_discovery();
}

}  // namespace

BluezOptions BluezOptions::from_environment() {
  BluezOptions options;
  if (const char* adapter = std::getenv("TALVIQ_BLE_ADAPTER")) options.adapter = adapter;
  return options;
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
  struct Close {
    std::list<ScanWindow*>& windows;
    ScanWindow* window;
    ~Close() { windows.remove(window); }
  } close{state->windows, &window};

  co_await state->begin_discovery();
  bool finished = false;
  try {
    asio::steady_timer timer(state->executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
    finished = true;
  } catch (...) {
  }
  if (!finished) {
    // Cancelled: the session still has to end, without this task.
    state->tasks.spawn(end_discovery_owned(state));
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Read before the session ends: stopping it clears the signal strengths.
  std::vector<BleDevice> seen;
  const std::string prefix = state->adapter_path + "/";
  for (const auto& path : window.heard) {
    const auto it = state->devices.find(path);
    if (it == state->devices.end() || !path.starts_with(prefix)) continue;
    const DeviceInfo& device = it->second;
    seen.push_back(
        {device.address, device.name, with_advertisement_data ? device.rssi : std::nullopt});
  }
  co_await state->end_discovery();
  co_return seen;
}

std::shared_ptr<BleLink> BluezCentral::make_link(const BleDevice& device, LinkLossHandler on_loss) {
  return std::make_shared<BluezLink>(state_, device.address, std::move(on_loss));
}

}  // namespace talviq
