/*
 * Runs one polling task that repeatedly asks the cloud API for a sensor's status, folds the reply
 * into a shared record and broadcasts the moment motion begins. Settings and record sit together
 * in the source under one mutex: the task copies the settings at the start of a round, works
 * without the lock, and takes it again briefly to write a result. A failure changes only the
 * record's error text and lengthens the pause, except a 401, which switches polling off.
 * Configuration has to come before a start, since starting is refused while the token, secret,
 * device id or enabled flag is missing.
 */
#include "switchbot/switchbot_poller.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/async.hpp"
#include "core/events.hpp"
#include "core/text_util.hpp"

namespace talviq {

namespace {

namespace asio = boost::asio;

// Fills in the two members separately, so a caller may replace the sleep and keep the system
// clock, or the reverse.
PollerClock with_defaults(PollerClock clock) {
  if (!clock.sleep) {
    clock.sleep = [](std::chrono::duration<double> pause) -> asio::awaitable<void> {
      // The timer runs on the executor of the coroutine that awaits it, so cancelling the poll
      // task also ends a pause early.
      Timer timer(co_await asio::this_coro::executor,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(pause));
      co_await timer.async_wait(asio::use_awaitable);
    };
  }
  if (!clock.unix_seconds) {
    clock.unix_seconds = [] {
      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    };
  }
  return clock;
}

// A missing key and an explicit null both end up as JSON null in the record.
Json member_or_null(const Json& body, const char* key) {
  const Json* value = json_member(body, key);
  return value ? *value : Json(nullptr);
}

// Raw values in the poll line are written as JSON: a text shows in quotes, unlike a boolean.
std::string raw_text(const Json* value) {
  return value ? to_wire(*value, TextMode::as_is) : std::string("null");
}

// Written for the first poll and every tenth: enough to see what the sensor answers without
// a line every few seconds.
void log_poll(int polls, const Json& body, const std::string& device_id) {
  // The pointers may be null for absent keys; the json_truthy tests below come before each
  // dereference and must stay first.
  const Json* name = json_member(body, "deviceName");
  const Json* type = json_member(body, "deviceType");
  Json keys = Json::array();
  for (const auto& [key, value] : body.items())
    keys.push_back(key);
  spdlog::info(
      "[switchbot] poll#{} device={} type={} moveDetected={} keys={}", polls,
      clip_for_log(json_truthy(name) && name->is_string() ? name->get<std::string>() : device_id),
      clip_for_log(json_truthy(type) && type->is_string() ? type->get<std::string>() : "?"),
      clip_for_log(raw_text(json_member(body, "moveDetected"))),
      clip_for_log(to_wire(keys, TextMode::as_is)));
}

}  // namespace

std::string MotionSource::without_credentials(std::string_view text) const {
  std::string out(text);
  std::lock_guard lock(mutex_);
  for (const std::string* credential : {&settings_.token, &settings_.secret}) {
    // An empty string is found at every position, so searching for one would fill the text with
    // markers.
    if (credential->empty()) continue;
    // The search resumes 8 characters on, just past the inserted "[hidden]". Resuming at the same
    // place would never end for a credential such as "hid", which occurs in the marker itself.
    for (auto at = out.find(*credential); at != std::string::npos;
         at = out.find(*credential, at + 8)) {
      out.replace(at, credential->size(), "[hidden]");
    }
  }
  return out;
}

SwitchBotPoller::SwitchBotPoller(asio::any_io_executor executor, std::shared_ptr<SwitchBotApi> api,
                                 PollerClock clock)
    : api_(std::move(api)),
      clock_(with_defaults(std::move(clock))),
      source_(std::make_shared<MotionSource>()),
      tasks_(std::move(executor)) {}

SwitchBotPoller::~SwitchBotPoller() = default;

void SwitchBotPoller::configure(std::string_view token, std::string_view secret,
                                std::string_view device_id, bool enabled,
                                std::optional<double> poll_interval) {
  // An infinite interval ("inf" in the file) would be no pause at all once it became a timer:
  // like NaN, it reads as the default.
  double interval = poll_interval.value_or(2.0);
  // Zero and non-finite values become 2.0 before the lower bound applies, so 0 gives 2.0, while
  // 0.5 and -5 both give 1.0.
  if (interval == 0.0 || !std::isfinite(interval)) interval = 2.0;
  if (interval < 1.0) interval = 1.0;
  // A sensor polled less than once an hour is as good as not polled, and a larger pause
  // only hides that the setting is wrong.
  if (interval > kLongestPollInterval) {
    spdlog::warn("[switchbot] poll interval of {} s is over an hour; polling every {} s",
                 clip_for_log(format_double(interval), 40), format_double(kLongestPollInterval));
    interval = kLongestPollInterval;
  }

  PollerSettings settings{trim_space(token), trim_space(secret), trim_space(device_id), enabled,
                          interval};
  // Record and settings change under one lock, so a reader never sees the new device id beside the
  // old enabled flag. The settings are moved last because the lines before still read them.
  std::lock_guard lock(source_->mutex_);
  source_->state_.enabled = settings.enabled;
  source_->state_.device_id =
      settings.device_id.empty() ? std::nullopt : std::optional<std::string>(settings.device_id);
  source_->settings_ = std::move(settings);
}

// The callback is not covered by the source's lock, so attach it before starting or on the thread
// that runs the poll task. Without one, motion is still recorded but not announced.
void SwitchBotPoller::attach_broadcast(BroadcastFn fn) {
  broadcast_ = std::move(fn);
}

PollerSettings SwitchBotPoller::settings() const {
  std::lock_guard lock(source_->mutex_);
  return source_->settings_;
}

// Returns true without a second task when one is already running; false means the settings do not
// allow polling.
asio::awaitable<bool> SwitchBotPoller::start() {
  if (is_running()) co_return true;
  const PollerSettings s = settings();
  if (s.token.empty() || s.secret.empty() || s.device_id.empty() || !s.enabled) {
    spdlog::info("[switchbot] start skipped — config incomplete or disabled");
    co_return false;
  }
  // Cleared before the spawn, because a flag left set by an earlier stop would end the new task at
  // its first check.
  stop_flag_ = false;
  task_ = tasks_.spawn(poll_task());
  spdlog::info("[switchbot] poller started (device={}, interval={:.1f}s)",
               clip_for_log(s.device_id), s.poll_interval);
  co_return true;
}

asio::awaitable<void> SwitchBotPoller::stop() {
  stop_flag_ = true;
  // Only the task taken here: a restart that overlaps this stop has a task of its own.
  if (auto task = std::exchange(task_, {}); task.running()) {
    // The flag alone is read only between rounds, and an overlapping start clears it again. The
    // cancel reaches this very task, even in the middle of a request or a pause.
    task.cancel();
    co_await task.join();
  }

  spdlog::info("[switchbot] poller stopped");
}

asio::awaitable<bool> SwitchBotPoller::restart() {
  co_await stop();
  co_return co_await start();
}

// Example with polls at 100, 102, 104 and 106 that see motion, motion, none, motion:
// last_motion_ts goes 100, 102, 102, 106 and last_motion_rising_ts goes 100, 100, 100, 106. It
// returns true at 100 and 106 only.
bool SwitchBotPoller::apply(const Json& body, std::int64_t now) {
  const bool motion =
      json_truthy(json_member(body, "detected")) || json_truthy(json_member(body, "moveDetected"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items())
    keys.push_back(key);

  std::lock_guard lock(source_->mutex_);
  MotionState& state = source_->state_;
  state.last_body_keys = std::move(keys);
  state.device_type = member_or_null(body, "deviceType");
  state.move_detected_raw = member_or_null(body, "moveDetected");
  // Read before detected is overwritten below, or no edge could be told. Failed polls leave
  // detected alone, so motion seen both before and after an outage counts as one stretch.
  const bool previous = state.detected;
  bool rising = false;
  state.last_poll_ts = now;
  // A reply without a name keeps the last known one, unlike the battery, which falls back to null.
  if (const Json* name = json_member(body, "deviceName"); json_truthy(name)) {
    state.device_name =
        name->is_string() ? name->get<std::string>() : to_wire(*name, TextMode::as_is);
  }
  state.battery = member_or_null(body, "battery");
  // Taken from the current settings, which may have been reconfigured while the request was under
  // way.
  state.device_id = source_->settings_.device_id.empty()
                        ? std::nullopt
                        : std::optional<std::string>(source_->settings_.device_id);
  state.last_error.reset();
  if (motion) {
    state.last_motion_ts = now;
    if (!previous) {
      state.last_motion_rising_ts = now;
      rising = true;
    }
  }
  state.detected = motion;
  return rising;
}

asio::awaitable<void> SwitchBotPoller::poll_task() {
  int polls = 0;
  int errors = 0;
  for (;;) {
    // A fresh copy each round: new settings take effect here, and the references passed to the
    // steps below stay valid across their suspensions.
    const PollerSettings s = settings();
    if (stop_flag_ || !s.enabled) break;
    try {
      const std::optional<std::int64_t> rising_at = co_await poll_once(s, polls);
      // Reset before the announcement, since the poll has succeeded whatever becomes of the
      // broadcast.
      errors = 0;
      if (rising_at) co_await announce_motion(*rising_at, s.device_id);
    } catch (const SwitchBotHttpError& e) {
      ++errors;
      if (!record_http_failure(e)) break;
    } catch (const std::exception& e) {
      // Cancellation has to leave the task; swallowed here, it would count as a failed poll and
      // the loop would carry on into the pause.
      if (is_cancellation(e)) throw;
      ++errors;
      record_failure(e.what());
    }
    co_await pause_after(errors);
  }
}

asio::awaitable<std::optional<std::int64_t>> SwitchBotPoller::poll_once(const PollerSettings& s,
                                                                        int& polls) {
  const Json body = co_await api_->get_status(s.token, s.secret, s.device_id);
  // The time is taken after the reply arrives, so a slow request does not date the motion too
  // early. A request that throws is not counted in polls.
  const std::int64_t now = clock_.unix_seconds();
  if (++polls == 1 || polls % 10 == 0) log_poll(polls, body, s.device_id);
  if (!apply(body, now)) co_return std::nullopt;
  co_return now;
}

asio::awaitable<void> SwitchBotPoller::announce_motion(std::int64_t ts,
                                                       const std::string& device_id) {
  if (!broadcast_) co_return;
  // A copy, so the lock is not held while the broadcast is awaited.
  const MotionState state = snapshot();
  Json event = events::switchbot_motion(ts, device_id, state.device_name);
  try {
    co_await broadcast_(std::move(event));
  } catch (const std::exception& e) {
    // A failed broadcast does not make the poll a failure.
    if (is_cancellation(e)) throw;
  }
}

bool SwitchBotPoller::record_http_failure(const SwitchBotHttpError& e) {
  const std::string text = "HTTP " + std::to_string(e.code()) + ": " + e.reason();
  // keep_error releases the lock before it is taken again below; std::mutex is not recursive, so
  // calling it with the lock held would be an error.
  keep_error(text);
  spdlog::warn("[switchbot] {}", clip_for_log(text));
  if (e.code() != 401) return true;
  spdlog::error("[switchbot] auth failed — fix token/secret");
  std::lock_guard lock(source_->mutex_);
  // Clearing the flag in the settings also makes a later start() refuse until configure() enables
  // polling again. Other statuses, such as 500, are retried after the longer pause.
  source_->settings_.enabled = false;
  source_->state_.enabled = false;
  return false;
}

void SwitchBotPoller::record_failure(const std::string& text) {
  keep_error(text);
  spdlog::warn("[switchbot] err: {}", clip_for_log(text));
}

void SwitchBotPoller::keep_error(const std::string& text) {
  std::lock_guard lock(source_->mutex_);
  source_->state_.last_error = text;
}

// Failures in a row stretch the pause, up to ten intervals (so ten hours at most).
asio::awaitable<void> SwitchBotPoller::pause_after(int errors) {
  // Read anew, so an interval changed during the request already applies to this pause. At 2 s, no
  // failure waits 2 s, one failure 4 s, and nine or more 20 s.
  const double interval = settings().poll_interval;
  const std::chrono::duration<double> pause(errors == 0 ? interval
                                                        : interval * std::min(errors + 1, 10));
  co_await clock_.sleep(pause);
}

namespace {

// Callers deal with null beforehand; it would otherwise be reported as a number.
std::string kind_of(const Json& value) {
  if (value.is_object()) return "an object";
  if (value.is_array()) return "a list";
  if (value.is_string()) return "a text";
  if (value.is_boolean()) return "a boolean";
  return "a number";
}

// Settings of the wrong kind cost the motion sensor only, never the devices or /motion: each
// is named in a warning (by its kind, never its value, which may be a credential) and left at
// its default.
std::string text_member(const Json& section, const char* key) {
  const auto it = section.find(key);
  if (it == section.end() || it->is_null()) return {};
  if (!it->is_string()) {
    spdlog::warn("[switchbot] settings: {} is {}, not a text; it is taken as empty", key,
                 kind_of(*it));
    return {};
  }
  return it->get<std::string>();
}

std::optional<double> interval_member(const Json& section) {
  const auto it = section.find("poll_interval_sec");
  if (it == section.end() || it->is_null()) return std::nullopt;
  if (const auto number = json_number(*it)) return number;

  if (it->is_string()) {
    const std::string text = trim_space(it->get<std::string>());
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be used up: " 2.5 " gives 2.5, while "5s" stops at the "s" and is
    // refused. "inf" passes here and is replaced by the default in configure().
    if (!text.empty() && end == text.c_str() + text.size()) return value;
  }
  spdlog::warn("[switchbot] settings: poll_interval_sec is {}, not a number; polling every 2.0 s",
               it->is_string() ? "a text that is no number" : kind_of(*it));
  return std::nullopt;
}

}  // namespace

void configure_from_config(SwitchBotPoller& poller, const Json& record) {
  // Static, so the pointer that stands in for a missing or unusable section stays valid. An empty
  // section configures a disabled poller without credentials, which start() then declines to run.
  static const Json kEmpty = Json::object();
  const auto found = record.find("switchbot");
  const Json* section = found == record.end() || found->is_null() ? &kEmpty : &*found;
  if (!section->is_object()) {
    spdlog::warn("[switchbot] settings: \"switchbot\" is {}, not an object; it is taken as empty",
                 kind_of(*section));
    section = &kEmpty;
  }
  const auto enabled = section->find("enabled");
  poller.configure(text_member(*section, "token"), text_member(*section, "secret"),
                   text_member(*section, "device_id"),
                   json_truthy(enabled == section->end() ? nullptr : &*enabled),
                   interval_member(*section));
}

}  // namespace talviq
