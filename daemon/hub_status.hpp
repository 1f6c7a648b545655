// A copy of the hub's state for readers on other threads (the browser console's status
// document on the thread "motion-http"). The daemon loop writes it when that state changes,
// under a lock; a reader takes the lock only to copy. So readers, however many and however
// often, never wake or wait for the daemon loop, and the loop's cost follows its own events.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "core/wire_json.hpp"

namespace talviq {

class BleCentral;

// The central's adapters with their links, as the status document lists them: each
// {"name", "links", "max_links"}. Read on the daemon loop.
Json adapter_list(const BleCentral& central);

class HubStatus {
 public:
  HubStatus();

  // On the daemon loop. Counts a broadcast event and keeps what it tells of its device;
  // true when it may have changed a link, after which the hub publishes its devices.
  bool note_event(const Json& event);
  // `devices`: the registry's summaries in registry order; `adapters` as adapter_list gives.
  void set_devices(Json devices, Json adapters);
  void set_clients(std::size_t clients, bool joined);

  // On any thread. Members: "version", "uptime_sec", "active", "clients", "adapters",
  // "devices" (each summary with "touches", "last_touch_ms" and "battery_raw"), "counters".
  Json to_json() const;

 private:
  struct DeviceNews {
    std::uint64_t touches = 0;
    std::int64_t last_touch_ms = 0;  // since the Unix epoch; 0: none yet
    Json battery_raw;                // the last report's raw level; null: none yet
  };

  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;
  bool active_ = false;
  std::size_t clients_ = 0;
  Json adapters_ = Json::array();
  Json devices_ = Json::array();
  std::map<int, DeviceNews> news_;  // by device number, kept when a device leaves
  std::uint64_t events_ = 0;
  std::uint64_t touches_ = 0;
  std::uint64_t battery_reports_ = 0;
  std::uint64_t connects_ = 0;
  std::uint64_t disconnects_ = 0;
  std::uint64_t clients_joined_ = 0;
};

}  // namespace talviq
