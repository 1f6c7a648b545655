// The hub's device side: active mode with its scan and keepalive loops, connect attempts,
// disconnect and power-off of one or all devices.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "core/async.hpp"
#include "core/events.hpp"
#include "core/scope_exit.hpp"
#include "daemon/ble/device_protocol.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/device/connected_device.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace {

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

asio::awaitable<void> BleManager::start_active() {
  if (active) {
    spdlog::info("[active] already active — issuing immediate scan");
    co_await scan_once();
    co_return;
  }
  active = true;
  spdlog::info("[active] ▶ ENABLED → start scan + keepalive loops");
  if (!scan_task_.running()) scan_task_ = tasks_.spawn(scan_loop());
  if (!keepalive_task_.running()) keepalive_task_ = tasks_.spawn(keepalive_loop());
  broadcast(events::active_state(true));
}

asio::awaitable<void> BleManager::stop_active(bool disconnect) {
  if (!active && devices.empty()) co_return;
  active = false;
  spdlog::info("[active] ■ DISABLED → stop loops{}", disconnect ? " + disconnect all" : "");
  std::exchange(scan_task_, {}).cancel();
  std::exchange(keepalive_task_, {}).cancel();
  cancel_relinks();
  if (disconnect) co_await disconnect_all();
  broadcast(events::active_state(false));
}

asio::awaitable<void> BleManager::scan_loop() {
  while (active && !stop_) {
    co_await scan_once();
    co_await pause_for(timings_.scan_interval);
  }
}

asio::awaitable<int> BleManager::scan_once() {
  std::vector<BleDevice> seen;
  try {
    seen = co_await central_->scan(timings_.scan_duration, /*with_advertisement_data=*/false);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;

    spdlog::warn("scan err: {}", e.what());
    co_return 0;
  }
  // A scan that ends after the stop began links nothing: the stop would only have to end
  // links it had just ended.
  if (stop_) co_return 0;
  std::vector<BleDevice> candidates;
  std::vector<int> numbers;
  for (auto& device : seen) {
    const std::string_view name = device.name ? std::string_view(*device.name) : "";
    if (!has_device_prefix(name)) continue;
    const auto number = extract_number(name);
    if (!number) continue;
    if (const auto entry = devices.find(*number); entry && entry->is_connected()) continue;
    if (connecting_addrs_.contains(device.address)) continue;
    candidates.push_back(std::move(device));
    numbers.push_back(*number);
  }
  // A device that no adapter has a slot for waits for the next scan after a link has ended,
  // rather than fail one connect after another.
  const auto room = central_->has_free_links(candidates);
  int count = 0;
  int waiting = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!room[i]) {
      ++waiting;
      continue;
    }
    ++count;
    tasks_.spawn(connect_in_background(std::move(candidates[i]), numbers[i]));
  }
  if (count != 0) spdlog::info("scan: {} new $vyra-* candidates → connecting", count);
  if (waiting != 0) log_waiting(waiting);
  co_return count;
}

void BleManager::log_waiting(int waiting) const {
  const auto adapters = central_->adapters();
  const std::string slots = slots_text(adapters);
  const bool all_full =
      !adapters.empty() && std::all_of(adapters.begin(), adapters.end(), [](const auto& a) {
        return a.max_links && a.links >= *a.max_links;
      });
  if (all_full) {
    spdlog::info("scan: every Bluetooth adapter is full — {} $vyra-* devices waiting ({})", waiting,
                 slots);
  } else {
    spdlog::info(
        "scan: {} $vyra-* devices waiting for a free link on the adapters that hear them ({})",
        waiting, slots);
  }
}

asio::awaitable<std::shared_ptr<ConnectedDevice>> BleManager::try_connect(BleDevice device,
                                                                          int number) {
  const std::string address = device.address;
  connecting_addrs_.insert(address);
  ScopeExit unmark([&] { connecting_addrs_.erase(address); });
  co_return co_await link_and_enter(std::move(device), number);
}

asio::awaitable<std::shared_ptr<ConnectedDevice>> BleManager::link_and_enter(
    BleDevice device, int number, std::shared_ptr<const bool> wanted) {
  const std::string address = device.address;
  auto linked = make_device(std::move(device), number);
  if (!co_await linked->connect()) co_return nullptr;
  if (wanted && !*wanted) {
    // Called off while the link came up (a manual disconnect, active mode ended).
    co_await linked->disconnect();
    co_return nullptr;
  }
  // The older object under the number is disconnected before it is replaced. Another
  // attempt may finish while we wait, so look again afterwards.
  for (;;) {
    const auto older = devices.find(number);
    if (!older || older == linked) break;
    if (older->address() == address) {
      // The same device, linked again (a pairing of a linked device): both objects share its
      // one link, which a disconnect of the older would end under the newer.
      older->hand_over();
      break;
    }
    co_await older->disconnect();
    if (devices.find(number) == older) break;
  }
  devices.put(number, linked);
  co_return linked;
}

asio::awaitable<void> BleManager::connect_in_background(BleDevice device, int number) {
  co_await try_connect(std::move(device), number);
}

asio::awaitable<void> BleManager::keepalive_loop() {
  while (active && !stop_) {
    co_await pause_for(timings_.keepalive_interval);
    if (!active) break;
    const std::string now = clock_text();
    int ok = 0;
    int failed = 0;
    for (const auto& [number, device] : devices.entries()) {
      if (device->is_connected() && co_await device->write(KEEPALIVE_BYTES)) {
        ++ok;
      } else {
        ++failed;
      }
    }
    spdlog::info("🔄 KeepAlive [{}] {} OK / {} fail", now, ok, failed);
  }
}

void BleManager::forget(int number, const std::shared_ptr<ConnectedDevice>& device) {
  if (devices.find(number) == device) devices.erase(number);
}

asio::awaitable<PowerOffResults> BleManager::clear_registry(
    asio::awaitable<bool> (*operation)(ConnectedDevice&)) {
  cancel_relinks();
  // Rounds: a connect attempt that enters its device while a round waits is handled by the
  // next round instead of slipping out of the registry with its link up.
  PowerOffResults results;
  while (!devices.empty()) {
    const auto entries = devices.entries();
    for (const auto& [number, device] : entries) {
      const bool ok = co_await operation(*device);
      // Captured under another name: clang 14 (the fuzz build) cannot capture a binding.
      const auto same = std::find_if(results.begin(), results.end(),
                                     [n = number](const auto& r) { return r.first == n; });
      if (same == results.end()) {
        results.emplace_back(number, ok);
      } else {
        same->second = ok;
      }
    }
    for (const auto& [number, device] : entries)
      forget(number, device);
  }
  co_return results;
}

namespace {

asio::awaitable<bool> power_off_device(ConnectedDevice& device) {
  co_return co_await device.power_off();
}

asio::awaitable<bool> disconnect_device(ConnectedDevice& device) {
  co_await device.disconnect();
  co_return true;
}

}  // namespace

asio::awaitable<void> BleManager::disconnect_all() {
  // While the run goes on, one device after another in registry order, each waited for. Once
  // the run is stopping, all at once, each within its time-out: a stop with twelve devices
  // whose disconnects hang (out of range, a busy adapter) waits one time-out, not twelve. In
  // rounds either way, for links that come up meanwhile.
  cancel_relinks();
  if (!stop_) {
    co_await clear_registry(&disconnect_device);
    co_return;
  }
  while (!devices.empty()) {
    const auto entries = devices.entries();
    std::vector<TaskHandle> disconnects;
    for (const auto& [number, device] : entries)
      disconnects.push_back(tasks_.spawn(bounded_disconnect(device)));
    for (const auto& disconnect : disconnects)
      co_await disconnect.join();
    for (const auto& [number, device] : entries)
      forget(number, device);
  }
}

asio::awaitable<void> BleManager::bounded_disconnect(std::shared_ptr<ConnectedDevice> device) {
  using namespace asio::experimental::awaitable_operators;
  SteadyTimer limit(executor_, timings_.disconnect_timeout);
  auto disconnect = device->disconnect();
  auto expiry = limit.async_wait();
  auto race = std::move(disconnect) || std::move(expiry);
  const auto first = co_await std::move(race);
  if (first.index() == 1) {
    spdlog::warn(
        "⚠️ Disconnect {} (#{}) still not done after {:.1f} s — not waiting for it; a link "
        "left up is taken over at the next start, or ends when the device is switched off",
        device->name(), device->number(), timings_.disconnect_timeout.count() / 1e3);
  }
}

asio::awaitable<bool> BleManager::disconnect_one(int number) {
  cancel_relink(number);
  const auto device = devices.find(number);
  if (!device) co_return false;
  co_await device->disconnect();
  forget(number, device);
  Json event = events::device_disconnected(number, device->name(), /*manual=*/true);
  broadcast(std::move(event));
  co_return true;
}

asio::awaitable<bool> BleManager::power_off_one(int number) {
  cancel_relink(number);
  const auto device = devices.find(number);
  if (!device) co_return false;
  const bool ok = co_await device->power_off();
  forget(number, device);
  Json event = events::device_powered_off(number, device->name(), ok);
  broadcast(std::move(event));
  co_return ok;
}

Json to_json(const PowerOffResults& results) {
  Json by_number = Json::object();
  for (const auto& [number, ok] : results)
    by_number[std::to_string(number)] = ok;
  return by_number;
}

asio::awaitable<PowerOffResults> BleManager::power_off_all() {
  const PowerOffResults results = co_await clear_registry(&power_off_device);
  co_await stop_active(/*disconnect=*/false);
  Json event = events::all_powered_off(to_json(results));
  broadcast(std::move(event));

  spdlog::info("⏻ Power-off broadcast → {} devices", results.size());
  co_return results;
}

}  // namespace talviq
