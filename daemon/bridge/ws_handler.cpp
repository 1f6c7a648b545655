#include "daemon/bridge/ws_handler.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>

#include "core/async.hpp"
#include "core/task_group.hpp"
#include "core/text_util.hpp"
#include "daemon/commands/commands.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;

// A message read and looked up, with the command it names.
struct Request {
  Json message;
  const Command* command;
};

// Nothing for a message that is not JSON or names no command (both are passed over without a
// word); throws for JSON that is no object, which ends the client's connection.
std::optional<Request> read_request(const std::string& text) {
  auto message = try_parse_members(text, kCommandMembers);
  if (!message) return std::nullopt;
  if (!message->is_object()) throw std::runtime_error("command is not a JSON object");

  const auto cmd = message->find("cmd");
  const Command* command = cmd != message->end() && cmd->is_string()
                               ? find_command(cmd->get_ref<const std::string&>())
                               : nullptr;
  if (command == nullptr) {
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("unknown cmd: {}", cmd == message->end() ? std::string("None")
                                       : cmd->is_string()    ? cmd->get<std::string>()
                                                             : to_wire(*cmd, TextMode::as_is));
    }
    return std::nullopt;
  }
  return Request{std::move(*message), command};
}

// How a client's command ended, shared by the command's task and the client's handler.
struct Outcome {
  std::exception_ptr failure;
  bool orphaned = false;  // the client has left and its handler has ended
};

// One command, as a task of the hub's. One that fails ends its client's connection, which
// also ends the handler's read; the handler then reports the failure, or, once it has gone
// with its client, the command does.
asio::awaitable<void> run_command(BleManager& hub, std::shared_ptr<ClientConnection> client,
                                  Request request, std::shared_ptr<Outcome> outcome) {
  try {
    co_await request.command->run(CommandContext{hub, *client, request.message});
  } catch (const ConnectionClosed&) {
    // The client left before its reply: nobody to tell.
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    if (outcome->orphaned) {
      spdlog::warn("WS client {} left; its command failed: {}", client->peer(),
                   clip_for_log(e.what()));
      co_return;
    }
    outcome->failure = std::current_exception();
  }
  if (outcome->failure) co_await client->close_on_failure();
}

// The client's commands run one after another, each to its end. While one runs, the client's
// next message is read ahead, but only its start: it is parsed when its turn comes, and the
// rest waits in the socket. So the client's pongs are taken in during a long command, a client
// that leaves is noticed and its socket freed, and a client holds little more than one
// message. When it leaves, a command whose answer is all it gives is dropped; one that acts (a
// scan that refills the pairing cache, a connect, a power-off) runs on to its end as a task of
// the hub's, its reply going nowhere, while the client's slot is freed at once.
asio::awaitable<void> serve_commands(const std::shared_ptr<ClientConnection>& connection,
                                     BleManager& hub) {
  const auto outcome = std::make_shared<Outcome>();
  const auto failed = [&outcome] { return outcome->failure != nullptr; };
  TaskHandle running;
  bool answer_only = false;
  bool client_left = false;
  std::exception_ptr ended;
  try {
    for (;;) {
      if (running.running()) {
        const bool next_message = co_await connection->read_ahead();
        if (!next_message) {
          client_left = true;
          break;
        }
        // Nothing more is read until the command ends: the client must not count as idle.
        connection->set_busy(true);
        co_await running.join();
        connection->set_busy(false);
        if (failed()) break;
      }
      const auto text = co_await connection->receive();
      if (!text) {
        client_left = !failed();
        break;
      }
      auto request = read_request(*text);
      if (!request) continue;
      answer_only = request->command->answer_only;
      running = hub.tasks().spawn(run_command(hub, connection, std::move(*request), outcome));
    }
  } catch (const ConnectionClosed&) {
    client_left = true;
  } catch (const std::exception&) {
    ended = std::current_exception();
  }
  if (client_left && running.running() && !failed()) {
    if (answer_only) {
      running.cancel();
    } else {
      outcome->orphaned = true;
      co_return;
    }
  }
  co_await running.join();
  if (failed()) std::rethrow_exception(outcome->failure);
  if (ended) std::rethrow_exception(ended);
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
    hub.send_snapshot(*connection);
    co_await serve_commands(connection, hub);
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
