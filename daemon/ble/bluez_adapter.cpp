// The adapter we use, and its discovery session: one session, shared by overlapping scans.
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "daemon/ble/bluez_state.hpp"

namespace talviq {

namespace asio = boost::asio;
using bluez::kAdapter;
using bluez::with_name;

namespace {

constexpr std::chrono::milliseconds kStartPollInterval{100};

// Keeps the state alive until the session has ended, also when the central itself goes away
// meanwhile.
asio::awaitable<void> end_discovery_owned(std::shared_ptr<BluezCentral::State> state) {
  co_await state->end_discovery();
}

// Made outside the coroutine that calls: g++ 12 mishandles temporaries in a co_await.
std::function<void(sdbus::MethodCall&)> le_only_filter() {
  return [](sdbus::MethodCall& m) {
    m << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))}};
  };
}

}  // namespace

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

asio::awaitable<void> BluezCentral::State::begin_discovery() {
  const auto turn = co_await discovery_lock.scoped();
  if (!discovering) co_await start_discovery();
  ++scanners;  // only now: end_discovery is owed from here on
}

void BluezCentral::State::end_discovery_later() {
  tasks.spawn(end_discovery_owned(shared_from_this()));
}

asio::awaitable<void> BluezCentral::State::start_discovery() {
  try {
    const auto filter = le_only_filter();
    co_await call(adapter_path, kAdapter, "SetDiscoveryFilter", filter);
    co_await call(adapter_path, kAdapter, "StartDiscovery");
    discovering = true;
    co_return;
  } catch (const DbusError& e) {
    if (e.name() == "org.bluez.Error.InProgress") {
      throw BleError(
          "another program is scanning already (org.bluez.Error.InProgress) — "
          "try again in a moment");
    }
    if (e.name() == "org.bluez.Error.NotReady") {
      throw BleError("Bluetooth adapter is not ready — is it powered on?");
    }
    throw BleError("cannot start scanning: " + with_name(e));
  } catch (const std::exception& e) {
    if (!is_cancellation(e)) throw;
  }
  // Cancelled: StartDiscovery may still have begun a session that nobody would ever end.
  co_await asio::this_coro::reset_cancellation_state();
  co_await stop_unowned_discovery();
  throw_cancelled();
}

asio::awaitable<void> BluezCentral::State::stop_unowned_discovery() {
  // BlueZ refuses StopDiscovery with InProgress until it has answered the StartDiscovery, and
  // with "No discovery started" when the start came to nothing.
  const auto deadline = Clock::now() + options.call_timeout;
  for (;;) {
    bool starting = false;
    try {
      co_await call(adapter_path, kAdapter, "StopDiscovery");
    } catch (const DbusError& e) {
      starting = e.name() == "org.bluez.Error.InProgress";
      if (!starting) spdlog::debug("Bluetooth: StopDiscovery: {}", with_name(e));
    }
    if (!starting || Clock::now() >= deadline) co_return;
    SteadyTimer pause(executor, kStartPollInterval);
    co_await pause.async_wait();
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

}  // namespace talviq
