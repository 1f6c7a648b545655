// Bridge commands for the SwitchBot motion sensor.
#pragma once

#include "daemon/commands/commands.hpp"

namespace talviq {

boost::asio::awaitable<void> cmd_switchbot_save_config(CommandContext ctx);
boost::asio::awaitable<void> cmd_switchbot_discover(CommandContext ctx);
boost::asio::awaitable<void> cmd_switchbot_status(CommandContext ctx);

}  // namespace talviq
