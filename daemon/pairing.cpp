// The hub's pairing side: a scan that lists candidates without connecting, and a connect of
// one chosen device by address, remembered in the configuration file.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>

#include "core/async.hpp"
#include "core/text_util.hpp"
#include "daemon/ble/device_protocol.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/device/connected_device.hpp"
#include "switchbot/worker_handoff.hpp"
#include "user_config/user_config.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace {

// An absent value goes out as an explicit null, so the key is present either way.
Json optional_int(const std::optional<int>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The 0 and the empty name are fillers: to_json writes number and name only when there is no
// error.
PairResult refused(std::string error) {
  return PairResult{false, std::move(error), 0, {}};
}

}  // namespace

Json PairCandidate::to_json() const {
  Json out = Json::object();
  out["address"] = address;
  out["name"] = name;
  out["number"] = optional_int(number);
  out["rssi"] = optional_int(rssi);
  out["connected"] = connected;
  return out;
}

// ok can be false without an error: a connect attempt that did not link still reports the number
// and name it tried.
Json PairResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  if (error) {
    out["error"] = *error;
  } else {
    out["number"] = number;
    out["name"] = name;
  }
  out["event"] = "pair_result";
  return out;
}

asio::awaitable<std::vector<PairCandidate>> BleManager::scan_pair_candidates(
    std::optional<std::chrono::milliseconds> duration) {
  std::vector<BleDevice> seen;
  try {
    seen = co_await central_->scan(duration.value_or(timings_.scan_duration),
                                   /*with_advertisement_data=*/true);
  } catch (const std::exception& e) {
    // A cancel has to end the calling task, not pass for a scan that found nothing.
    if (is_cancellation(e)) throw;
    spdlog::warn("pair scan err: {}", e.what());
    co_return std::vector<PairCandidate>{};
  }
  // Cleared only once a scan has succeeded: after a failed one, pair_connect can still use the
  // earlier candidates.
  pair_scan_cache_.clear();
  std::vector<PairCandidate> candidates;
  for (auto& device : seen) {
    std::string name = device.name.value_or("");
    if (!has_device_prefix(name)) continue;
    const auto number = extract_number(name);
    const auto entry = number ? devices.find(*number) : nullptr;
    // The name moved here is a copy; the device keeps its own for the cache, where pair_connect
    // parses the number from it again.
    candidates.push_back(
        {device.address, std::move(name), number, device.rssi, entry && entry->is_connected()});
    pair_scan_cache_.insert_or_assign(device.address, std::move(device));
  }
  // Ascending by number, with unnumbered devices last: 7, none, 3 becomes 3, 7, none. Equal
  // numbers and unnumbered devices keep their scan order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.number && b.number) return *a.number < *b.number;
    return a.number.has_value() && !b.number.has_value();
  });
  co_return candidates;
}

asio::awaitable<PairResult> BleManager::pair_connect(std::string address) {
  BleDevice device;
  if (const auto cached = pair_scan_cache_.find(address); cached != pair_scan_cache_.end()) {
    device = cached->second;
  } else {
    spdlog::info("pair_connect: cache miss for {}, re-scanning…", clip_for_log(address));
    std::vector<BleDevice> seen;
    try {
      seen = co_await central_->scan(timings_.scan_duration, /*with_advertisement_data=*/false);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      co_return refused(std::string("scan err: ") + e.what());
    }
    const auto found = std::find_if(seen.begin(), seen.end(),
                                    [&](const BleDevice& d) { return d.address == address; });
    if (found == seen.end()) co_return refused("device not advertising (address=" + address + ")");
    device = std::move(*found);
  }

  const auto number = extract_number(device.name);
  if (!number) {
    co_return refused("unparseable device name: " +
                      (device.name ? "'" + *device.name + "'" : std::string("(no name)")));
  }
  if (connecting_addrs_.contains(address)) co_return refused("already connecting");

  const std::string name = device.name.value_or("");
  co_await try_connect(std::move(device), *number);
  const auto entry = devices.find(*number);
  const bool ok = entry && entry->is_connected();
  // Remembered after every attempt, linked or not: the list records what was paired, and
  // nothing reads it back.
  co_await remember_paired_address(address);
  co_return PairResult{ok, std::nullopt, *number, name};
}

namespace {

// The change as a job for the settings writer: the loop must not wait for the disk. Made
// outside the coroutine, as g++ 12 may destroy a capturing lambda made inside one too early.
std::function<Json()> remember_job(std::string address) {
  return [address = std::move(address)] {
    user_config::update([&](Json& record) {
      // A section written as null is empty, as it is everywhere else in the file.
      Json& ble = record["ble"];
      if (ble.is_null()) ble = Json::object();
      if (!ble.is_object())
        throw std::runtime_error("the stored \"ble\" settings are not an object");
      Json& known = ble["known_addresses"];
      if (known.is_null()) known = Json::array();

      if (!known.is_array()) throw std::runtime_error("\"known_addresses\" is not a list");
      if (std::find(known.begin(), known.end(), Json(address)) != known.end()) return false;
      known.push_back(address);
      return true;
    });
    return Json();
  };
}

}  // namespace

asio::awaitable<void> BleManager::remember_paired_address(std::string address) {
  try {
    std::function<Json()> job = remember_job(std::move(address));
    co_await run_on_worker(std::move(job), WorkerLane::settings);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    spdlog::warn("save known_addresses failed: {}", e.what());
  }
}

}  // namespace talviq
