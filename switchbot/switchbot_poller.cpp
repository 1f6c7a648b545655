#include "switchbot/switchbot_poller.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "daemon/text_util.hpp"

namespace talviq {

SwitchBotPoller::SwitchBotPoller() : source_(std::make_shared<MotionSource>()) {}

void SwitchBotPoller::configure(std::string_view token, std::string_view secret,
                                std::string_view device_id, bool enabled,
                                std::optional<double> poll_interval) {
  double interval = poll_interval.value_or(2.0);
  if (interval == 0.0 || std::isnan(interval)) interval = 2.0;
  if (interval < 1.0) interval = 1.0;

  PollerSettings settings{trim_space(token), trim_space(secret), trim_space(device_id), enabled,
                          interval};
  std::lock_guard lock(source_->mutex_);
  source_->state_.enabled = settings.enabled;
  source_->state_.device_id =
      settings.device_id.empty() ? std::nullopt : std::optional<std::string>(settings.device_id);
  source_->settings_ = std::move(settings);
}

void SwitchBotPoller::attach_broadcast(BroadcastFn fn) {
  broadcast_ = std::move(fn);
}

PollerSettings SwitchBotPoller::settings() const {
  std::lock_guard lock(source_->mutex_);
  return source_->settings_;
}

bool SwitchBotPoller::is_running() const {
  return false;
}

boost::asio::awaitable<bool> SwitchBotPoller::start() {
  const PollerSettings s = settings();
  if (s.token.empty() || s.secret.empty() || s.device_id.empty() || !s.enabled) {
    spdlog::info("[switchbot] start skipped — config incomplete or disabled");
    co_return false;
  }
  co_return false;
}

boost::asio::awaitable<void> SwitchBotPoller::stop() {
  spdlog::info("[switchbot] poller stopped");
  co_return;
}

boost::asio::awaitable<bool> SwitchBotPoller::restart() {
  co_await stop();
  co_return co_await start();
}

namespace {

std::string text_member(const Json& section, const char* key) {
  const auto it = section.find(key);
  if (it == section.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw std::runtime_error(std::string("configuration: switchbot.") + key + " must be text");
  }
  return it->get<std::string>();
}

std::optional<double> interval_member(const Json& section) {
  const auto it = section.find("poll_interval_sec");
  if (it == section.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text = trim_space(it->get<std::string>());
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return value;
  }
  throw std::runtime_error("configuration: switchbot.poll_interval_sec must be a number");
}

}  // namespace

void configure_from_config(SwitchBotPoller& poller, const Json& record) {
  static const Json kEmpty = Json::object();
  const auto found = record.find("switchbot");
  const Json& section = found == record.end() || found->is_null() ? kEmpty : *found;
  if (!section.is_object()) {
    throw std::runtime_error("configuration: \"switchbot\" must be an object");
  }
  const auto enabled = section.find("enabled");
  poller.configure(text_member(section, "token"), text_member(section, "secret"),
                   text_member(section, "device_id"),
                   json_truthy(enabled == section.end() ? nullptr : &*enabled),
                   interval_member(section));
}

}  // namespace talviq
