// Bridge commands for devices and pairing.
#pragma once

#include "daemon/commands/commands.hpp"

namespace talviq {

boost::asio::awaitable<void> cmd_write(CommandContext ctx);
boost::asio::awaitable<void> cmd_broadcast(CommandContext ctx);
boost::asio::awaitable<void> cmd_connect_known(CommandContext ctx);
boost::asio::awaitable<void> cmd_disconnect_all(CommandContext ctx);
boost::asio::awaitable<void> cmd_disconnect_one(CommandContext ctx);
boost::asio::awaitable<void> cmd_power_off_one(CommandContext ctx);
boost::asio::awaitable<void> cmd_power_off_all(CommandContext ctx);
boost::asio::awaitable<void> cmd_battery_request(CommandContext ctx);
boost::asio::awaitable<void> cmd_scan_pair(CommandContext ctx);
boost::asio::awaitable<void> cmd_pair_connect(CommandContext ctx);

inline constexpr double kLongestPairScanSeconds = 60.0;

// The scan time asked for by a scan_pair command, at most a minute; nothing means the default.
// Throws std::invalid_argument for a value that cannot be read as seconds.

std::optional<double> pair_scan_seconds(const Json* duration);

}  // namespace talviq
