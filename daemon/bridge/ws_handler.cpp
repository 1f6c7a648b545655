#include "daemon/bridge/ws_handler.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>

#include "core/async.hpp"
#include "daemon/commands/commands.hpp"

namespace talviq {
namespace {

boost::asio::awaitable<void> handle_message(BleManager& hub, ClientConnection& client,
                                            const std::string& text) {
  const auto message = try_parse_json(text);
  if (!message) co_return;  // not JSON: skipped without a word
  if (!message->is_object()) throw std::runtime_error("command is not a JSON object");

  const auto cmd = message->find("cmd");
  const CommandFn command = cmd != message->end() && cmd->is_string()
                                ? find_command(cmd->get_ref<const std::string&>())
                                : nullptr;
  if (command == nullptr) {
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("unknown cmd: {}", cmd == message->end() ? std::string("None")
                                       : cmd->is_string()    ? cmd->get<std::string>()
                                                             : to_wire(*cmd, TextMode::as_is));
    }
    co_return;
  }
  co_await command(CommandContext{hub, client, *message});
}

}  // namespace

boost::asio::awaitable<void> ws_handler(std::shared_ptr<ClientConnection> connection,
                                        BleManager& hub) {
  const std::string peer = connection->peer();
  spdlog::info("WS client connected: {}", peer);
  hub.add_client(connection);

  std::exception_ptr failure;
  try {
    // Nothing suspends between registering and this send, so the snapshot is the first
    // message the client gets; broadcasts queue behind it.
    co_await hub.send_snapshot(*connection);
    while (const auto message = co_await connection->receive()) {
      connection->set_busy(true);
      co_await handle_message(hub, *connection, *message);
      connection->set_busy(false);
    }

  } catch (const ConnectionClosed&) {
    // The client went away: a normal end.
  } catch (const std::exception& e) {
    // Cut off by the server's shut-down: an end like any other.
    if (!is_cancellation(e)) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }

  hub.remove_client(connection.get());
  spdlog::info("WS client disconnected: {}", peer);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace talviq
