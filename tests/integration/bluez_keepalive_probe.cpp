// Runs the hub on the BlueZ central with short timings against whatever BlueZ the system bus
// offers (in the tests: the fake on a private bus): active mode on, wait until `devices`
// devices are linked, let two keepalive cycles pass, switch off with disconnect, stop as the
// daemon does, exit.
//
//   bluez_keepalive_probe DEVICES
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "core/logging.hpp"
#include "daemon/ble/bluez_central.hpp"
#include "daemon/ble_manager.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace talviq;

namespace {

asio::awaitable<int> probe(BleManager& hub, std::size_t devices) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  co_await hub.start_active();
  for (int waited = 0; hub.devices.size() < devices; ++waited) {
    if (waited == 200) co_return 1;  // 10 s without the devices
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  timer.expires_after(hub.timings().keepalive_interval * 2 + 200ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_await hub.stop_active(/*disconnect=*/true);
  // The daemon's own stop: it also closes the central, which lets go of a link whose loss
  // notice had not come in yet (the link and its device would otherwise hold each other).
  co_await hub.shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setup_logging();
  const std::size_t devices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1;
  asio::io_context loop(1);
  HubTimings timings;
  timings.scan_duration = 300ms;
  timings.scan_interval = 200ms;
  timings.keepalive_interval = 500ms;
  BleManager hub(loop.get_executor(), std::make_shared<BluezCentral>(loop.get_executor()), timings);
  int status = 2;
  asio::co_spawn(loop, probe(hub, devices), [&](std::exception_ptr failure, int result) {
    status = failure ? 3 : result;
    loop.stop();  // the bus connection would keep the loop busy for ever
  });
  loop.run();
  return status;
}
