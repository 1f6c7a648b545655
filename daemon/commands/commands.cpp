#include "daemon/commands/commands.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "core/events.hpp"
#include "daemon/commands/device_commands.hpp"
#include "daemon/commands/switchbot_commands.hpp"

namespace talviq {
namespace {

boost::asio::awaitable<void> cmd_ping(CommandContext ctx) {
  static const SharedText pong = std::make_shared<const std::string>(events::kPongText);

  ctx.client.send(pong);
  // Nothing here is awaited, so this line is what makes the function a coroutine.
  co_return;
}

constexpr std::array<Command, 15> kCommands{{
    {"ping", cmd_ping, true},
    {"write", cmd_write, false},
    {"broadcast", cmd_broadcast, false},
    {"connect_known", cmd_connect_known, false},
    {"scan_now", cmd_connect_known, false},
    {"disconnect_all", cmd_disconnect_all, false},
    {"disconnect_one", cmd_disconnect_one, false},
    {"power_off_one", cmd_power_off_one, false},
    {"power_off_all", cmd_power_off_all, false},
    {"battery_request", cmd_battery_request, false},
    {"scan_pair", cmd_scan_pair, false},
    {"pair_connect", cmd_pair_connect, false},
    {"switchbot_save_config", cmd_switchbot_save_config, false},
    {"switchbot_discover", cmd_switchbot_discover, true},
    {"switchbot_status", cmd_switchbot_status, true},
}};

}  // namespace

boost::asio::awaitable<void> CommandContext::reply(const Json& event, TextMode mode) const {
  client.send(std::make_shared<const std::string>(to_wire(event, mode)));
  co_return;
}

// The pointer refers to the static table, so it stays valid for the whole run.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace talviq
