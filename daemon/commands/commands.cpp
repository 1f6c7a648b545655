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

  co_await ctx.client.send(pong);
}

constexpr std::array<std::pair<std::string_view, CommandFn>, 15> kCommands{{
    {"ping", cmd_ping},
    {"write", cmd_write},
    {"broadcast", cmd_broadcast},
    {"connect_known", cmd_connect_known},
    {"scan_now", cmd_connect_known},
    {"disconnect_all", cmd_disconnect_all},
    {"disconnect_one", cmd_disconnect_one},
    {"power_off_one", cmd_power_off_one},
    {"power_off_all", cmd_power_off_all},
    {"battery_request", cmd_battery_request},
    {"scan_pair", cmd_scan_pair},
    {"pair_connect", cmd_pair_connect},
    {"switchbot_save_config", cmd_switchbot_save_config},
    {"switchbot_discover", cmd_switchbot_discover},
    {"switchbot_status", cmd_switchbot_status},
}};

}  // namespace

boost::asio::awaitable<void> CommandContext::reply(const Json& event, TextMode mode) const {
  co_await client.send(std::make_shared<const std::string>(to_wire(event, mode)));
}

CommandFn find_command(std::string_view name) {
  for (const auto& [command, fn] : kCommands) {
    if (command == name) return fn;
  }
  return nullptr;
}

}  // namespace talviq
