// Watches one SwitchBot motion sensor and keeps its MotionState.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/task_group.hpp"
#include "core/wire_json.hpp"
#include "switchbot/motion_state.hpp"
#include "switchbot/switchbot_api.hpp"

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
  // `text` with the token and the secret, wherever they occur, replaced by "[hidden]": for
  // text that leaves the process, which must never carry them.
  std::string without_credentials(std::string_view text) const;

 private:
  friend class SwitchBotPoller;
  mutable std::mutex mutex_;
  MotionState state_;
  PollerSettings settings_;
};

// Seconds; a longer interval read from the settings is cut to this, with a warning.
inline constexpr double kLongestPollInterval = 3600.0;

// How the poll task waits and tells the time; tests replace both.

struct PollerClock {
  std::function<boost::asio::awaitable<void>(std::chrono::duration<double>)> sleep;
  std::function<std::int64_t()> unix_seconds;
};

class SwitchBotPoller {
 public:
  using BroadcastFn = std::function<boost::asio::awaitable<void>(Json)>;

  SwitchBotPoller(boost::asio::any_io_executor executor, std::shared_ptr<SwitchBotApi> api,
                  PollerClock clock = {});
  ~SwitchBotPoller();

  // Safe to call from any thread; a running poll uses the new settings from its next poll.
  void configure(std::string_view token, std::string_view secret, std::string_view device_id,
                 bool enabled, std::optional<double> poll_interval = std::nullopt);
  void attach_broadcast(BroadcastFn fn);

  MotionState snapshot() const { return source_->snapshot(); }
  PollerSettings settings() const;
  std::shared_ptr<const MotionSource> motion_source() const { return source_; }
  SwitchBotApi& api() { return *api_; }

  bool is_running() const { return task_.running(); }
  boost::asio::awaitable<bool> start();
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<bool> restart();

 private:
  boost::asio::awaitable<void> poll_task();
  // The steps of poll_task. One status request, logged and applied to the record: the time
  // of a rising edge of motion, if the poll saw one.
  boost::asio::awaitable<std::optional<std::int64_t>> poll_once(const PollerSettings& s,
                                                                int& polls);
  boost::asio::awaitable<void> announce_motion(std::int64_t ts, const std::string& device_id);
  // False when the credentials were refused: polling is then switched off.
  bool record_http_failure(const SwitchBotHttpError& e);
  void record_failure(const std::string& text);
  void keep_error(const std::string& text);
  boost::asio::awaitable<void> pause_after(int errors);
  // Applies one status body to the record; true on a rising edge of motion.
  bool apply(const Json& body, std::int64_t now);

  std::shared_ptr<SwitchBotApi> api_;
  PollerClock clock_;
  std::shared_ptr<MotionSource> source_;
  BroadcastFn broadcast_;
  TaskGroup tasks_;
  TaskHandle task_;
  bool stop_flag_ = false;
};

// Configures the poller from the configuration record's "switchbot" section, as each daemon
// run does at start. Throws std::runtime_error when the section cannot be used.
void configure_from_config(SwitchBotPoller& poller, const Json& record);

}  // namespace talviq
