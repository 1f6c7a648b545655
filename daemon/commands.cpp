/*
 * Serves bridge commands by name: find_command looks a name up in a fixed table, and a null result
 * means there is no such command. Handlers answer the sending client through the context.
 */
#include "daemon/commands.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>

namespace talviq {
namespace {

boost::asio::awaitable<void> cmd_ping(CommandContext ctx) {
  // Built once and shared by every ping, so a reply allocates no new text.
  static const SharedText pong = std::make_shared<const std::string>(R"({"event": "pong"})");
  co_await ctx.client.send(pong);
}

constexpr std::array<std::pair<std::string_view, CommandFn>, 1> kCommands{{
    {"ping", cmd_ping},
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
