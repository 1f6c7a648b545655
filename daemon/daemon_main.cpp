// talviq-daemon: the bridge without a window, until SIGINT, SIGTERM or SIGHUP.
#include <spdlog/spdlog.h>
#include <systemd/sd-daemon.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "core/async_event.hpp"
#include "core/logging.hpp"
#include "core/scope_exit.hpp"
#include "daemon/ble/central_factory.hpp"
#include "daemon/ble/device_protocol.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/bridge/motion_http.hpp"
#include "daemon/constants.hpp"
#include "daemon/daemon_run.hpp"
#include "talviq_version.hpp"
#include "user_config/user_config.hpp"

namespace asio = boost::asio;
using namespace talviq;

namespace {

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: talviq-daemon [--help | --version]\n"
               "\n"
               "Runs the Talviq bridge without a window until SIGINT, SIGTERM or SIGHUP:\n"
               "  WebSocket bridge  ws://%s:%d\n"
               "  motion endpoint   http://%s:%d/motion\n"
               "  browser console   http://%s:%d/\n"
               "Settings are read from %s.\n"
               "The log goes to standard error.\n",
               std::string(WS_HOST).c_str(), WS_PORT, std::string(HTTP_HOST).c_str(), HTTP_PORT,
               std::string(HTTP_HOST).c_str(), HTTP_PORT,
               user_config::config_path().string().c_str());
}

// The stop request: set on the loop by the first SIGINT, SIGTERM or SIGHUP (the terminal
// closed), remembered when it comes before anyone waits for it.

struct StopRequest {
  explicit StopRequest(const asio::any_io_executor& executor)
      : signals(executor, SIGINT, SIGTERM, SIGHUP), wake(executor) {}
  asio::signal_set signals;
  AsyncEvent wake;
  bool requested = false;
  bool finished = false;
  int signal = 0;
};

void watch_signals(std::shared_ptr<StopRequest> stop, BleManager& hub) {
  stop->signals.async_wait([stop, &hub](boost::system::error_code ec, int signal) {
    if (ec || stop->finished) return;
    if (!stop->requested) {
      hub.stop();
      stop->requested = true;
      stop->signal = signal;
      stop->wake.notify();
    }
    watch_signals(stop, hub);  // later signals change nothing, but must not kill us either
  });
}

void log_banner() {
  const std::string rule(60, '=');
  spdlog::info("{}", rule);
  spdlog::info("TALVIQ BLE Daemon starting");
  spdlog::info("  WebSocket: ws://{}:{}", WS_HOST, WS_PORT);
  spdlog::info("  HTTP:      http://{}:{} (/motion, /health)", HTTP_HOST, HTTP_PORT);
  spdlog::info("  KeepAlive: every {}s (cmd [0x00,0x00])", KEEPALIVE_SEC);
  spdlog::info("  Power-off: cmd [0x88,0x00]");
  spdlog::info("  Scan:      every {}s (filter prefix {})", SCAN_INTERVAL_SEC, DEVICE_NAME_PREFIX);
  spdlog::info("  Config:    {}", user_config::config_path().string());
  spdlog::info("  Console:   http://{}:{}/", HTTP_HOST, HTTP_PORT);
  spdlog::info("{}", rule);
}

asio::awaitable<void> run(int& stop_signal) {
  const auto executor = co_await asio::this_coro::executor;

  BleManager hub(executor, make_central(executor));
  configure_switchbot_from_config(hub.switchbot);
  auto stop = std::make_shared<StopRequest>(executor);
  watch_signals(stop, hub);
  ScopeExit finish([&] {
    stop->finished = true;
    boost::system::error_code ignored;
    stop->signals.cancel(ignored);
  });
  log_banner();
  const auto http_server = start_http_server(http_sources(hub));

  const auto ws_server = open_ws_server(executor, hub, std::string(WS_HOST), WS_PORT);
  if (hub.switchbot.settings().enabled) co_await hub.switchbot.start();
  spdlog::info("Daemon idle. Waiting for WS client to issue 'connect_known'.");
  // Tells systemd (a Type=notify unit) that clients can connect now; without NOTIFY_SOCKET
  // these calls do nothing.
  sd_notify(0, "READY=1");

  while (!stop->requested)
    co_await stop->wake.wait();

  sd_notify(0, "STOPPING=1");
  stop_signal = stop->signal;

  co_await hub.switchbot.stop();
  co_await hub.stop_active(/*disconnect=*/true);
  co_await ws_server->close();
  http_server->shutdown();
  // Every task of the run ends before the hub and what the tasks use go away.
  co_await hub.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      print_usage(stdout);
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      std::printf("talviq-daemon %s\n", std::string(kVersion).c_str());
      return 0;
    }
    print_usage(stderr);
    return 2;
  }

  // A reader of our log or output that goes away (`talviq-daemon 2>&1 | head`) must not end
  // the daemon without its shut-down: what cannot be written is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  setup_logging();

  asio::io_context loop(1);
  int stop_signal = 0;
  std::exception_ptr failure;
  asio::co_spawn(loop, run(stop_signal), [&](std::exception_ptr e) { failure = e; });
  loop.run();

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "talviq-daemon: start-up failed: %s\n", e.what());
    }
    return 1;
  }
  if (stop_signal == SIGINT) std::fputs("\nbye.\n", stdout);
  return 0;
}
