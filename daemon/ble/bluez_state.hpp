// What the files of the BlueZ central share: BlueZ's names, our cache of its objects, the
// discovery session and the links. Everything here lives on the daemon loop.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_event.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/task_group.hpp"
#include "daemon/ble/bluez_central.hpp"
#include "daemon/ble/dbus_connection.hpp"
#include "daemon/ble/link_refusal.hpp"

namespace talviq {

namespace bluez {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
inline constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// A property BlueZ left out or sent with another type counts as unknown.
template <typename T>
std::optional<T> property(const Properties& properties, const char* name) {
  const auto it = properties.find(name);
  if (it == properties.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// The error name tells the cause when BlueZ's message alone does not.
inline std::string with_name(const DbusError& e) {
  return std::string(e.what()) + " (" + e.name() + ")";
}

struct AdapterInfo {
  bool powered = false;
  bool discovering = false;  // a discovery session of ours runs on it
  // Its link slots as its first refusal for lack of a free link told them (settings win).
  std::optional<int> learned_max;
  // The links it held at an unsure refusal (see LinkRefusal): a second one at the same count
  // is taken as the real limit.
  std::optional<int> unsure_refusal_at;
};

struct DeviceInfo {
  std::string address;
  std::optional<std::string> name;
  std::optional<int> rssi;       // while a discovery session hears it
  std::optional<int> last_rssi;  // as last heard, kept after the session: the loudest adapter
  Clock::time_point last_heard{};
  bool connected = false;
  bool services_resolved = false;
};

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" → "/org/bluez/hci0"; "/org/bluez/hci0" → "hci0".
std::string adapter_of(const std::string& device_path);
std::string adapter_name(const std::string& adapter_path);

struct ScanWindow {
  std::vector<std::string> heard;  // device paths, in the order first heard
};

}  // namespace bluez

class BluezLink;

struct BluezCentral::State : std::enable_shared_from_this<State> {
  State(boost::asio::any_io_executor ex, BluezOptions o)
      : executor(std::move(ex)), options(std::move(o)), discovery_lock(executor), tasks(executor) {}

  boost::asio::any_io_executor executor;
  BluezOptions options;
  std::unique_ptr<DbusConnection> bus;
  bool synced = false;
  bool closed = false;  // the run has ended: nothing is delivered, nothing is opened

  std::map<std::string, bluez::AdapterInfo> adapters;  // by path
  std::map<std::string, bluez::DeviceInfo> devices;
  std::map<std::string, std::string> characteristics;  // path → UUID
  std::multiset<std::string> connecting;  // device paths with a connect of ours under way
  AsyncMutex discovery_lock;
  int scanners = 0;
  std::list<bluez::ScanWindow*> windows;
  std::multimap<std::string, std::weak_ptr<BluezLink>> links;     // by device path
  std::multimap<std::string, std::weak_ptr<BluezLink>> searches;  // by address: see find_again
  std::map<std::string, std::weak_ptr<BluezLink>> notify_routes;  // by characteristic path
  TaskGroup tasks;

  boost::asio::awaitable<sdbus::MethodReply> call(
      const std::string& path, const char* interface, const char* method,
      const std::function<void(sdbus::MethodCall&)>& fill = {},
      std::optional<std::chrono::milliseconds> timeout = {});

  // The bus, and the object cache read afresh whenever it may be stale.
  boost::asio::awaitable<void> ensure_ready();
  void open_bus();

  // The object cache, kept current by BlueZ's signals.
  void sync(bluez::ManagedObjects objects);
  void add_object(const std::string& path, const bluez::Interfaces& interfaces);
  void remove_object(const std::string& path, const std::vector<std::string>& interfaces);
  void on_properties_changed(sdbus::Message& message);
  void on_object_manager_signal(sdbus::Message& message);
  void on_interfaces_added(sdbus::Message& message);
  void on_interfaces_removed(sdbus::Message& message);
  void on_name_owner_changed(sdbus::Message& message);
  void on_bus_lost(const std::string& why);
  void on_bluez_gone();
  void device_properties_changed(const std::string& path, const bluez::Properties& changed,
                                 const std::vector<std::string>& invalidated);
  void device_changed(const std::string& path);
  void lose_links(const std::string& path);
  void lose_all_links();
  void heard(const std::string& path);
  void stop_searching(const BluezLink* link);
  std::optional<std::string> characteristic_path(const std::string& device,
                                                 std::string_view uuid) const;

  // The adapters in use: powered, and among TALVIQ_BLE_ADAPTER's when it names some. Throws
  // a BleError that says what to do when there is none.
  bool usable(const std::string& adapter_path) const;
  void check_usable() const;
  // Link slots: every link the adapter holds counts, ours and other programs' alike, and so
  // does a connect of ours under way through it (links_on; links_held without those).
  int links_held(const std::string& adapter_path) const;
  int links_on(const std::string& adapter_path) const;
  std::optional<int> max_links_of(const std::string& adapter_path) const;
  int free_slots(const std::string& adapter_path) const;
  // "hci0 5/5 · hci1 3/?"
  std::string slots_text() const;
  std::vector<AdapterStatus> adapter_statuses() const;
  // The device's objects on the adapters in use.
  std::vector<std::string> device_paths(const std::string& address) const;
  // Where to link the device, best first: where it is linked already (the link is taken over
  // and needs no slot), else through each adapter with a free slot, loudest first.
  std::vector<std::string> link_paths(const std::string& address) const;
  std::vector<bool> free_links_for(const std::vector<BleDevice>& wanted) const;
  // BlueZ refused a connect through the device path's adapter for lack of a free link (or
  // maybe so); learns the adapter's slots from it when it can tell.
  void note_refusal(const std::string& device_path, LinkRefusal kind, const DbusError& error,
                    Clock::time_point asked_at);
  // More links than the learned limit: it was learned too low.
  void note_links(const std::string& adapter_path);

  // One discovery session on every adapter in use, shared by overlapping scans. A scanner
  // counts once begin_discovery has returned, and owes one end_discovery from then on.
  boost::asio::awaitable<void> begin_discovery();
  boost::asio::awaitable<void> end_discovery();
  // For a scanner cut short: the session ends without it, the state kept alive until then.
  void end_discovery_later();
  boost::asio::awaitable<void> start_discovery(const std::string& adapter_path);
  boost::asio::awaitable<void> stop_discovery(const std::string& adapter_path);
  boost::asio::awaitable<void> stop_unowned_discovery(const std::string& adapter_path);

  // A characteristic's value changed: the notification goes to the link that asked for it.
  void route_notification(sdbus::Message& message);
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

  boost::asio::awaitable<void> connect(std::chrono::milliseconds timeout) override;
  boost::asio::awaitable<void> start_notify(std::string_view uuid, NotifyHandler handler) override;
  boost::asio::awaitable<void> write_without_response(std::string_view uuid,
                                                      Bytes payload) override;
  boost::asio::awaitable<void> disconnect() override;
  bool is_connected() const override;

  // The device's properties changed: a waiting connect looks again.
  void poke() { changed_.notify(); }

  // The link went down (or BlueZ went away): the loss notice, once. Before the link is up, a
  // waiting connect learns that it will not come.
  void lost();
  void release() override;
  std::string adapter() const override;

  void deliver(std::span<const std::uint8_t> value);

 private:
  bool services_ready() const;
  // What the adapters that refused a connect said.
  struct Refusal {
    std::string text;   // "hci0: le-connection-refused, hci1: …"
    std::string error;  // the last one, with its D-Bus name
    bool sure = false;  // one of them surely lacked a free link
  };
  // Connect through one device path; false when its adapter refused for lack of a free link.
  boost::asio::awaitable<bool> connect_through(std::string path, Clock::time_point deadline,
                                               std::chrono::milliseconds timeout, Refusal& refusal);
  boost::asio::awaitable<void> find_again(Clock::time_point deadline,
                                          std::chrono::milliseconds timeout);
  void forget_path();
  boost::asio::awaitable<void> cancel_pending_connect();

  std::shared_ptr<BluezCentral::State> state_;
  std::string address_;
  std::string path_;
  LinkLossHandler on_loss_;
  NotifyHandler notify_;
  AsyncEvent changed_;
  AsyncMutex gatt_;  // one GATT operation in flight per device
  bool up_ = false;
  bool dropped_ = false;  // BlueZ let go of the device while the connect waited
};

}  // namespace talviq
