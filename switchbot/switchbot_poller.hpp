// Watches one SwitchBot motion sensor and keeps its MotionState.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/wire_json.hpp"
#include "switchbot/motion_state.hpp"

namespace talviq {

struct PollerSettings {
  std::string token;
  std::string secret;
  std::string device_id;
  bool enabled = false;
  double poll_interval = 2.0;  // seconds; at least 1.0 after any configure
};

// The record and the settings under one lock. Readers on other threads (the motion
// endpoint's request threads, the panel) hold it by shared pointer, so a request that is
// still running when its daemon run ends never reads freed memory.
class MotionSource {
 public:
  MotionState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  friend class SwitchBotPoller;
  mutable std::mutex mutex_;
  MotionState state_;
  PollerSettings settings_;
};

class SwitchBotPoller {
 public:
  using BroadcastFn = std::function<boost::asio::awaitable<void>(Json)>;

  SwitchBotPoller();

  // Safe to call from any thread; a running poll uses the new settings from its next poll.
  void configure(std::string_view token, std::string_view secret, std::string_view device_id,
                 bool enabled, std::optional<double> poll_interval = std::nullopt);
  void attach_broadcast(BroadcastFn fn);

  MotionState snapshot() const { return source_->snapshot(); }
  PollerSettings settings() const;
  std::shared_ptr<const MotionSource> motion_source() const { return source_; }

  bool is_running() const;
  boost::asio::awaitable<bool> start();
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<bool> restart();

 private:
  std::shared_ptr<MotionSource> source_;
  BroadcastFn broadcast_;
};

// Configures the poller from the configuration record's "switchbot" section, as each daemon
// run does at start. Throws std::runtime_error when the section cannot be used.
void configure_from_config(SwitchBotPoller& poller, const Json& record);

}  // namespace talviq
