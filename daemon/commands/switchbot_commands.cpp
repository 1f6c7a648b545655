#include "daemon/commands/switchbot_commands.hpp"

#include <functional>
#include <stdexcept>

#include "core/async.hpp"
#include "core/events.hpp"
#include "core/text_util.hpp"
#include "daemon/ble_manager.hpp"
#include "switchbot/worker_handoff.hpp"
#include "user_config/user_config.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace {

// A text member as given, or `fallback` when it is absent, null or empty; any other kind of
// value fails the command. Blanks around it are removed either way.
std::string text_member(const Json& message, const char* key, std::string_view fallback = {}) {
  const Json* value = json_member(message, key);
  if (!json_truthy(value)) return trim_space(fallback);
  if (!value->is_string()) throw std::invalid_argument(std::string(key) + " must be text");
  return trim_space(value->get_ref<const std::string&>());
}

// The save as a job for the settings writer, made outside the coroutine: g++ 12 may destroy
// a capturing lambda made inside one too early.
std::function<Json()> save_job(std::string token, std::string secret, std::string device_id,
                               bool enabled) {
  return [token = std::move(token), secret = std::move(secret), device_id = std::move(device_id),
          enabled] {
    user_config::update_switchbot(token, secret, device_id, enabled);
    return Json();
  };
}

}  // namespace

asio::awaitable<void> cmd_switchbot_save_config(CommandContext ctx) {
  const std::string token = text_member(ctx.message, "token");
  const std::string secret = text_member(ctx.message, "secret");
  const std::string device_id = text_member(ctx.message, "device_id");
  const Json* enabled_member = json_member(ctx.message, "enabled");
  const bool enabled = enabled_member == nullptr || json_truthy(enabled_member);

  // Written off the loop, which must not wait for the disk; a failed write ends the command
  // here, before the poller is touched.
  std::function<Json()> save = save_job(token, secret, device_id, enabled);
  co_await run_on_worker(std::move(save), WorkerLane::settings);
  auto& poller = ctx.hub.switchbot;
  poller.configure(token, secret, device_id, enabled);
  bool ok = true;
  if (enabled) {
    ok = co_await poller.restart();
  } else {
    co_await poller.stop();
  }
  const Json reply = events::switchbot_config_saved(poller.is_running(), ok);
  co_await ctx.reply(reply, TextMode::escaped);
}

asio::awaitable<void> cmd_switchbot_discover(CommandContext ctx) {
  auto& poller = ctx.hub.switchbot;
  const PollerSettings settings = poller.settings();
  // Each credential falls back to the poller's setting on its own, so a client may send a new
  // token and keep the current secret. Neither is stored by this command.
  std::string token = text_member(ctx.message, "token", settings.token);
  std::string secret = text_member(ctx.message, "secret", settings.secret);
  if (token.empty() || secret.empty()) {
    const Json reply = events::switchbot_devices_failed("token/secret missing");
    co_await ctx.reply(reply, TextMode::escaped);
    co_return;
  }

  // The reply is prepared in either branch and sent after the try block, because co_await is not
  // allowed inside a catch handler.
  Json reply;
  TextMode mode = TextMode::as_is;
  try {
    Json devices = co_await poller.api().list_devices(std::move(token), std::move(secret));
    reply = events::switchbot_devices(std::move(devices));
  } catch (const std::exception& e) {
    // Cancellation must travel on to end the coroutine; turning it into a failure reply would hide
    // it.
    if (is_cancellation(e)) throw;
    reply = events::switchbot_devices_failed(e.what());
    mode = TextMode::escaped;
  }
  co_await ctx.reply(reply, mode);
}

asio::awaitable<void> cmd_switchbot_status(CommandContext ctx) {
  const Json reply = events::switchbot_status(ctx.hub.switchbot.snapshot().to_json());
  co_await ctx.reply(reply, TextMode::as_is);
}

}  // namespace talviq
