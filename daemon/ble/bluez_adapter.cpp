// The adapters we use, and their discovery session: one session on every adapter in use,
// shared by overlapping scans.
#include <spdlog/spdlog.h>

#include <algorithm>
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

bool BluezCentral::State::usable(const std::string& adapter_path) const {
  const auto it = adapters.find(adapter_path);
  if (it == adapters.end() || !it->second.powered) return false;
  const auto& wanted = options.adapters;
  return wanted.empty() ||
         std::find(wanted.begin(), wanted.end(), bluez::adapter_name(adapter_path)) != wanted.end();
}

void BluezCentral::State::check_usable() const {
  for (const auto& [path, adapter] : adapters) {
    if (usable(path)) return;
  }
  const auto& wanted = options.adapters;
  if (!wanted.empty()) {
    // Said of the adapters asked for, as the user named them.
    std::vector<std::string> present;
    for (const auto& name : wanted) {
      if (adapters.contains("/org/bluez/" + name)) present.push_back(name);
    }
    const auto named = [](const std::vector<std::string>& names) {
      std::string text;
      for (const auto& name : names)
        text += (text.empty() ? "" : " or ") + name;
      return text;
    };
    if (present.empty()) {
      throw BleError("Bluetooth adapter " + named(wanted) + " not found — is it plugged in?");
    }
    throw BleError("Bluetooth adapter " + named(present) + " is powered off — switch Bluetooth on");
  }
  if (adapters.empty()) throw BleError("Bluetooth adapter not found — is bluetoothd running?");
  throw BleError("Bluetooth adapter " + bluez::adapter_name(adapters.begin()->first) +
                 " is powered off — switch Bluetooth on");
}

// Every adapter in use scans, so that each device is heard by all that can reach it. One that
// cannot start (another program's session, a controller still waking) leaves the scan to the
// others; only when none can does the scan fail, with the first one's reason.
asio::awaitable<void> BluezCentral::State::begin_discovery() {
  const auto turn = co_await discovery_lock.scoped();
  std::optional<BleError> failure;
  bool any = false;
  std::vector<std::string> paths;
  for (const auto& [path, adapter] : adapters) {
    if (usable(path)) paths.push_back(path);
  }
  for (const auto& path : paths) {
    const auto it = adapters.find(path);
    if (it == adapters.end()) continue;  // gone while we waited for another
    if (!it->second.discovering) {
      bool cancelled = false;
      try {
        co_await start_discovery(path);
      } catch (const BleError& e) {
        spdlog::debug("Bluetooth: {} cannot scan: {}", bluez::adapter_name(path), e.what());
        if (!failure) failure = e;
        continue;
      } catch (const std::exception& e) {
        if (!is_cancellation(e)) throw;
        cancelled = true;
      }
      if (cancelled) {
        // Cut short: the sessions begun for nobody end now, as start_discovery's own did.
        co_await asio::this_coro::reset_cancellation_state();
        if (scanners == 0) {
          for (const auto& started : paths)
            co_await stop_discovery(started);
        }
        throw_cancelled();
      }
    }
    any = true;
  }
  if (!any) {
    if (failure) throw *failure;
    check_usable();
    throw BleError("Bluetooth adapter not found — is bluetoothd running?");
  }
  ++scanners;  // only now: end_discovery is owed from here on
}

void BluezCentral::State::end_discovery_later() {
  tasks.spawn(end_discovery_owned(shared_from_this()));
}

asio::awaitable<void> BluezCentral::State::start_discovery(const std::string& adapter_path) {
  try {
    const auto filter = le_only_filter();
    co_await call(adapter_path, kAdapter, "SetDiscoveryFilter", filter);
    co_await call(adapter_path, kAdapter, "StartDiscovery");
    if (const auto it = adapters.find(adapter_path); it != adapters.end()) {
      it->second.discovering = true;
    }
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
  co_await stop_unowned_discovery(adapter_path);
  throw_cancelled();
}

asio::awaitable<void> BluezCentral::State::stop_unowned_discovery(const std::string& adapter_path) {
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

asio::awaitable<void> BluezCentral::State::stop_discovery(const std::string& adapter_path) {
  const auto it = adapters.find(adapter_path);
  if (it == adapters.end() || !std::exchange(it->second.discovering, false)) co_return;
  try {
    co_await call(adapter_path, kAdapter, "StopDiscovery");
  } catch (const DbusError& e) {
    spdlog::debug("Bluetooth: StopDiscovery: {}", with_name(e));
  }
}

asio::awaitable<void> BluezCentral::State::end_discovery() {
  const auto turn = co_await discovery_lock.scoped();
  if (--scanners > 0) co_return;
  std::vector<std::string> paths;
  for (const auto& [path, adapter] : adapters) {
    if (adapter.discovering) paths.push_back(path);
  }
  for (const auto& path : paths)
    co_await stop_discovery(path);
}

}  // namespace talviq
