// The bridge's command table: one row per `cmd`, each a coroutine run to its end.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "core/wire_json.hpp"
#include "daemon/bridge/client_connection.hpp"

namespace talviq {

class BleManager;

struct CommandContext {
  BleManager& hub;
  ClientConnection& client;
  const Json& message;

  // Sends an event to the sending client only.
  boost::asio::awaitable<void> reply(const Json& event, TextMode mode) const;
};

using CommandFn = boost::asio::awaitable<void> (*)(CommandContext);

struct Command {
  std::string_view name;
  CommandFn run;
  // Its only effect is its reply: when its client leaves, the work is dropped. Commands that
  // act on devices, settings or the pairing cache run to their end whoever is still there to
  // hear of it.
  bool answer_only;
};

// Every member of a message that some command reads; the others are never built.
inline constexpr std::array<std::string_view, 9> kCommandMembers{
    "cmd", "number", "bytes", "address", "duration", "token", "secret", "device_id", "enabled"};

// The command named exactly (case counts), or nullptr.
const Command* find_command(std::string_view name);

}  // namespace talviq
