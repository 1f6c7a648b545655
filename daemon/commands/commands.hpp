// The bridge's command table: one row per `cmd`, each a coroutine run to its end.
#pragma once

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

// The command named exactly (case counts), or nullptr.
CommandFn find_command(std::string_view name);

}  // namespace talviq
