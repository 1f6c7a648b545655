// The hub of one daemon run: device registry, WebSocket clients, local listeners, active mode
// with its scan and keepalive loops, pairing, and the motion poller.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"
#include "core/task_group.hpp"
#include "core/wire_json.hpp"
#include "daemon/ble/ble_central.hpp"
#include "daemon/bridge/client_connection.hpp"
#include "daemon/constants.hpp"
#include "daemon/device/device_registry.hpp"
#include "daemon/hub_status.hpp"
#include "switchbot/switchbot_poller.hpp"

namespace talviq {

// Called on the daemon loop with every broadcast event, before the clients get it.
using LocalListener = std::function<void(const Json&)>;

struct HubTimings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds power_off_wait{200};
  std::chrono::milliseconds scan_duration{4'000};  // also the default pairing scan
  std::chrono::milliseconds scan_interval{SCAN_INTERVAL_SEC * 1000};
  std::chrono::milliseconds keepalive_interval{KEEPALIVE_SEC * 1000};
  // How long disconnect_all waits for each device; a disconnect still going then is left to
  // the platform, with a warning.
  std::chrono::milliseconds disconnect_timeout{3'000};
  // A device that drops its link in active mode is linked again at once, and after a failed
  // try again after this pause, doubled each time while it stays within the scan interval.
  std::chrono::milliseconds relink_backoff{500};
};

struct DeviceSummary {
  int number = 0;
  std::string name;
  std::string address;
  bool connected = false;
  std::string adapter;  // of a linked device, when the central names it; for the panel only

  Json to_json() const;
  bool operator==(const DeviceSummary&) const = default;
};

struct PairCandidate {
  std::string address;
  std::string name;
  std::optional<int> number;
  std::optional<int> rssi;
  bool connected = false;

  Json to_json() const;
};

struct PairResult {
  bool ok = false;
  std::optional<std::string> error;  // set: refused before any attempt
  int number = 0;
  std::string name;

  // The bridge's one message whose "event" comes last.
  Json to_json() const;
};

// Power-off results by device number, in registry order.
using PowerOffResults = std::vector<std::pair<int, bool>>;

// As the "results" object of all_powered_off and its acknowledgement: numbers as keys.
Json to_json(const PowerOffResults& results);

class BleManager final : public EventSink {
 public:
  // Without `switchbot_api`, the poller and the sensor commands use the SwitchBot Cloud API
  // as the environment configures it.
  BleManager(boost::asio::any_io_executor executor, std::shared_ptr<BleCentral> central,
             HubTimings timings = {}, std::shared_ptr<SwitchBotApi> switchbot_api = nullptr,
             PollerClock poller_clock = {});
  ~BleManager() override;
  BleManager(const BleManager&) = delete;
  BleManager& operator=(const BleManager&) = delete;

  // Local listeners first, then every client. The text is made once, and only when a
  // client is there to read it; a client whose send fails is dropped.
  void broadcast(Json event) override;
  void report(Json event) override;
  void report_later(Json event) override;

  // A link for a scanned device, not yet connected nor in the registry.
  std::shared_ptr<ConnectedDevice> make_device(BleDevice device, int number);

  // The first message every client receives.
  void send_snapshot(ClientConnection& connection);
  Json snapshot_event() const;
  std::vector<DeviceSummary> device_summaries() const;

  // Active mode and the device registry.
  boost::asio::awaitable<void> start_active();
  boost::asio::awaitable<void> stop_active(bool disconnect = true);
  boost::asio::awaitable<int> scan_once();
  // One device after another; once the run is stopping (stop()), all at once, each cut off
  // after the disconnect time-out.
  boost::asio::awaitable<void> disconnect_all();
  boost::asio::awaitable<bool> disconnect_one(int number);
  boost::asio::awaitable<bool> power_off_one(int number);
  boost::asio::awaitable<PowerOffResults> power_off_all();

  // Pairing.
  boost::asio::awaitable<std::vector<PairCandidate>> scan_pair_candidates(
      std::optional<std::chrono::milliseconds> duration = std::nullopt);
  boost::asio::awaitable<PairResult> pair_connect(std::string address);

  // Sets the stop flag; the scan and keepalive loops end at their next check.
  void stop() { stop_ = true; }
  // The end of the run's device side, after its shut-down steps: no loop, connect or event
  // starts any more, every task of the hub is cancelled and awaited, a link that came up
  // meanwhile is ended, and the central closes. Nothing is left running that uses the hub.
  boost::asio::awaitable<void> shutdown();
  bool stopping() const { return stop_; }

  void add_client(std::shared_ptr<ClientConnection> client);
  void remove_client(const ClientConnection* client);

  // What other threads may read of this hub: a copy the loop keeps up to date.
  std::shared_ptr<const HubStatus> status() const { return status_; }

  BleCentral& central() { return *central_; }
  const HubTimings& timings() const { return timings_; }
  // Every task the hub started; the daemon run cancels and joins them before it ends.
  TaskGroup& tasks() { return tasks_; }

  DeviceRegistry devices;
  std::vector<std::shared_ptr<ClientConnection>> ws_clients;
  bool active = false;
  SwitchBotPoller switchbot;
  std::vector<LocalListener> local_listeners;

 private:
  boost::asio::awaitable<void> scan_loop();
  boost::asio::awaitable<void> keepalive_loop();
  // The device it entered in the registry, or null when the connect failed.
  boost::asio::awaitable<std::shared_ptr<ConnectedDevice>> try_connect(BleDevice device,
                                                                       int number);
  // try_connect for an address that its caller has marked as connecting. With `wanted`, a
  // link that comes up once it reads false is ended instead of entered.
  boost::asio::awaitable<std::shared_ptr<ConnectedDevice>> link_and_enter(
      BleDevice device, int number, std::shared_ptr<const bool> wanted = nullptr);
  boost::asio::awaitable<void> connect_in_background(BleDevice device, int number);
  // A registered device's link went down on its own: in active mode it is linked again at
  // once, then after growing pauses, until the scan loop would come round anyway.
  void device_dropped(const std::shared_ptr<ConnectedDevice>& device);
  boost::asio::awaitable<void> relink(std::shared_ptr<ConnectedDevice> lost,
                                      std::shared_ptr<const bool> wanted);
  // Whether the relink of `lost` is still wanted: active mode on, nobody has called it off,
  // and the registry holds the object whose link went down.
  bool still_lost(const std::shared_ptr<ConnectedDevice>& lost, bool wanted) const;
  // A manual disconnect, a power-off or the end of active mode: no relink goes on.
  void cancel_relink(int number);
  void cancel_relinks();
  // One log line for the devices that no adapter has a slot for.
  void log_waiting(int waiting) const;
  boost::asio::awaitable<void> bounded_disconnect(std::shared_ptr<ConnectedDevice> device);
  // Runs the operation on every device and removes it, in rounds until the registry is
  // empty; each number's last result, in the order the numbers were first handled.
  boost::asio::awaitable<PowerOffResults> clear_registry(
      boost::asio::awaitable<bool> (*operation)(ConnectedDevice&));
  // Written by the settings writer, off the loop; a failure is logged, never passed on.
  boost::asio::awaitable<void> remember_paired_address(std::string address);
  // Removes `device` from the registry unless another object has replaced it meanwhile.
  void forget(int number, const std::shared_ptr<ConnectedDevice>& device);
  void publish_devices();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<BleCentral> central_;
  HubTimings timings_;
  TaskGroup tasks_;
  std::shared_ptr<HubStatus> status_ = std::make_shared<HubStatus>();
  std::set<std::string> connecting_addrs_;
  std::unordered_map<std::string, BleDevice> pair_scan_cache_;
  bool stop_ = false;
  bool closed_ = false;  // shut down: events go nowhere
  // What is posted to the loop holds this weakly: it finds the hub gone rather than dangling.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);

  TaskHandle scan_task_;
  TaskHandle keepalive_task_;
  struct Relink {
    TaskHandle task;
    std::shared_ptr<bool> wanted;
  };
  std::map<int, Relink> relinks_;  // by device number
};

}  // namespace talviq
