/*
 * Drives a DaemonController through start, serving, stop and restart, with simulated Bluetooth
 * devices and loopback ports in place of real ones. The test thread calls start, stop and submit,
 * while the controller's callbacks store what they see in atomics or in vectors behind a mutex.
 * Tests then poll those values with a time limit, because the daemon runs on its own thread. The
 * order matters: devices, options and listener functions are set before a start, and what a run
 * leaves behind is examined once wait_stopped has returned.
 */
#include "gui/daemon_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <future>
#include <thread>

#include "daemon/ble/simulated_central.hpp"
#include "tests/gui/line_log.hpp"
#include "tests/support/hub_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Whether the next run could listen there, as the servers do.
bool port_free(std::uint16_t port) {
  // The error code carries through the four calls: after the first failure the later ones are
  // skipped, so the result is true only if open, option, bind and listen have succeeded. The
  // acceptor closes on return, which leaves the port free again.
  asio::io_context context;
  tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  // Connections closed a moment ago can linger in TIME_WAIT. Without this option the bind could
  // fail on them and a port that has no listener would look taken.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(1, ec);
  return !ec;
}

// Polls on the calling thread every 5 ms. The condition is tested before the deadline, so it runs
// at least once, and it must do its own locking for anything the daemon thread also writes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The zeroed buffer yields an empty string if the call fails. Linux limits thread names to 15
// characters and a terminator, so 32 bytes are ample.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The timer lives in the coroutine frame, so it lasts as long as the wait. Cancelling the wait
// makes co_await throw, which ends the pause early.
asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Devices of the runs, and the central each run made, for the test thread to look at once
// the loop is done with them. Held weakly: a central's timers belong to its run's loop, so it
// must go with its hub, before that loop, not with the test.
struct Centrals {
  std::vector<SimDeviceScript> devices;
  std::mutex mutex;
  std::vector<std::weak_ptr<SimulatedCentral>> made;

  // The devices are read here without the lock, so a test must fill them before it starts a run.
  // The mutex covers only the list of centrals, which the test thread reads through last().
  std::shared_ptr<BleCentral> make(asio::any_io_executor executor) {
    auto central = std::make_shared<SimulatedCentral>(std::move(executor));
    for (const auto& script : devices)
      central->add_device(script);
    std::lock_guard lock(mutex);
    made.push_back(central);
    return central;
  }
  // The last run's central, while the host still holds that run.
  std::shared_ptr<SimulatedCentral> last() {
    std::lock_guard lock(mutex);
    // Needs at least one run that got as far as making its central, since back() on an empty
    // vector is undefined. The result is null once that central has been destroyed.
    return made.back().lock();
  }
};

// Holds the controller together with everything its callbacks write to. The destructor drops the
// controller first, while the counters, the log and the centrals still exist.
class HostTest : public testing::Test {
 protected:
  // Set before a controller exists, so configuration looked up through this variable lands in the
  // temporary directory and not in the user's own.
  HostTest() { ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1); }
  ~HostTest() override { controller.reset(); }

  HostOptions options() {
    HostOptions o;
    // Port 0 lets the system pick a free port, so tests do not collide with other programs. The
    // real numbers come from ws_port() and http_port() of the controller.
    o.ws_port = 0;
    o.http_port = 0;
    o.status_interval = 20ms;
    o.hub_timings = test::short_timings();
    o.make_central = [this](asio::any_io_executor executor) {
      return centrals.make(std::move(executor));
    };
    // Called between the steps of the start-up. It counts the runs that created a hub and, at the
    // chosen step, asks for a stop from inside the start-up. It uses the controller pointer, so
    // that must be assigned before start().
    o.after_step = [this](std::string_view step) {
      if (step == start_step::create_hub) ++runs;
      if (step == stop_at) controller->stop();
    };
    return o;
  }

  void make(HostOptions o) {
    controller = std::make_unique<DaemonController>(
        [this](int connected, int clients, std::vector<AdapterStatus>) {
          last_connected = connected;
          last_clients = clients;
          // Raised after the two values are stored, so a test that sees the count grow also sees
          // numbers at least as recent as that pass.
          ++status_calls;
          // Thrown after the count went up, so failing passes are counted too.
          if (failing_status) throw std::runtime_error("status view gone");
        },
        [this](std::vector<DeviceSummary>) { ++devices_calls; },
        [this](MotionState) { ++switchbot_calls; }, std::move(o));
  }
  void make() { make(options()); }

  // Started and serving: the first status pass has come.
  void start_and_wait_serving() {
    // The counter keeps growing over several runs, so a new pass shows only as a rise above the
    // value taken before start(). With a fixed threshold the second run would seem to serve at
    // once.
    const int before = status_calls;
    controller->start();
    ASSERT_TRUE(eventually([&] { return status_calls > before; }));
  }

  void stop_and_wait() {
    controller->stop();
    ASSERT_TRUE(controller->wait_stopped(10s));
    EXPECT_FALSE(controller->thread_alive());
  }

  // Runs `work` on the loop and gives its result.
  template <typename Work>
  auto on_loop(Work work) {
    // Blocks the caller for up to 10 seconds, so it belongs on the test thread; called on the loop
    // it would wait for work that cannot proceed.
    const auto completion = controller->submit(std::move(work));
    EXPECT_TRUE(completion);
    auto result = completion->wait_for(10s);
    EXPECT_TRUE(result && result->ok()) << (result ? result->error : "no result");
    return *result->value;
  }

  test::TempDir config_home;
  test::LineLog log;
  Centrals centrals;
  std::string stop_at;
  std::atomic<int> runs{0};
  std::atomic<int> status_calls{0};
  std::atomic<int> devices_calls{0};
  std::atomic<int> switchbot_calls{0};
  // Minus one means no status pass has come yet, which keeps it apart from a real count of zero.
  std::atomic<int> last_connected{-1};
  std::atomic<int> last_clients{-1};
  std::atomic<bool> failing_status{false};
  // Declared last because the callbacks it holds point at the members above.
  std::unique_ptr<DaemonController> controller;
};

// The same kind of call gives null before the first start, a result while serving, and null again
// after the stop. The work in the middle returns false because the hub has no device 5.
TEST_F(HostTest, SubmitIsRefusedWithoutARunningLoop) {
  make();
  EXPECT_EQ(controller->submit([](BleManager& hub) { return hub.scan_once(); }), nullptr);
  start_and_wait_serving();
  EXPECT_TRUE(on_loop([](BleManager& hub) { return hub.disconnect_one(5); }) == false);
  stop_and_wait();
  EXPECT_EQ(controller->submit([](BleManager& hub) { return hub.disconnect_one(5); }), nullptr);
  EXPECT_NE(controller->manager(), nullptr) << "the host keeps the last hub";
}

// The second and third start() find the run still alive, the third one inside the helper. One hub
// and one listening line show that they began nothing.
TEST_F(HostTest, StartWhileAliveDoesNothing) {
  make();
  controller->start();
  controller->start();
  start_and_wait_serving();
  stop_and_wait();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(log.count("WebSocket server listening on ws://127.0.0.1:"), 1);
}

TEST_F(HostTest, CompletionCallbackRunsOnTheDaemonThreadOrAtOnceWhenDone) {
  make();
  start_and_wait_serving();
  // The 200 ms leave time to attach the first callback while the work is still pending; a work
  // that ended sooner would take the other path, on the attaching thread.
  const auto completion =
      controller->submit([](BleManager&) { return pause_for(std::chrono::milliseconds(200)); });
  ASSERT_TRUE(completion);
  std::promise<std::string> later;
  completion->then([&](const WorkResult<std::monostate>& r) {
    later.set_value(r.ok() ? thread_name() : r.error);
  });
  EXPECT_EQ(later.get_future().get(), "ble-daemon");
  std::string now;
  // The string needs no lock, because this callback has already run when then() returns.
  completion->then([&](const WorkResult<std::monostate>&) { now = thread_name(); });
  EXPECT_EQ(now, thread_name()) << "an ended work calls back at once, on the attaching thread";
  stop_and_wait();
}

TEST_F(HostTest, AFailingWorkReportsItsText) {
  make();
  start_and_wait_serving();
  // The lambda contains no co_await or co_return, so it is a plain function that throws when
  // called, before any awaitable exists. The error must still arrive as a result.
  const auto completion = controller->submit(
      [](BleManager&) -> asio::awaitable<int> { throw std::runtime_error("no such thing"); });
  const auto result = completion->wait_for(10s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(result->error, "no such thing");
  EXPECT_FALSE(result->interrupted);
  stop_and_wait();
}

// The panel tells "the daemon stopped" apart from a failure of the work itself.
TEST_F(HostTest, WorkCutShortByTheEndOfTheRunIsMarkedInterrupted) {
  make();
  // The pause lasts an hour and the wait below ten seconds, so a result can come only from the end
  // of the run. It is read after the thread has gone, so the completion has to outlive the loop.
  start_and_wait_serving();
  const auto completion =
      controller->submit([](BleManager&) { return pause_for(std::chrono::hours(1)); });
  ASSERT_TRUE(completion);
  stop_and_wait();
  const auto result = completion->wait_for(10s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok());
  EXPECT_TRUE(result->interrupted);
}

// A stop at any moment of the start-up ends the run: "" is right after start(), before the
// thread has run at all.
class StopDuringStartUp : public HostTest, public testing::WithParamInterface<std::string_view> {};

TEST_P(StopDuringStartUp, EndsTheRunAndFreesWhatItOpened) {
  stop_at = std::string(GetParam());
  make();
  controller->start();
  // For the empty parameter the stop comes from the test thread; for the others after_step issues
  // it during the start-up.
  if (stop_at.empty()) controller->stop();
  ASSERT_TRUE(controller->wait_stopped(10s));
  EXPECT_TRUE(log.contains("Daemon shutdown initiated"));
  EXPECT_FALSE(log.contains("daemon thread crashed"));
  for (const std::uint16_t port : {controller->ws_port(), controller->http_port()}) {
    // A port still at 0 was never bound in this run, so there is nothing to probe.
    if (port != 0) {
      EXPECT_TRUE(port_free(port)) << port;
    }
  }
  EXPECT_EQ(controller->submit([](BleManager& hub) { return hub.scan_once(); }), nullptr);

  // The daemon thread reads this string without a lock, so it may change only while no run is
  // alive, as here after wait_stopped.
  stop_at = "none";  // the next run goes its whole way
  start_and_wait_serving();
  stop_and_wait();
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, StopDuringStartUp,
                         testing::Values("", start_step::create_hub, start_step::configure_poller,
                                         start_step::open_motion_endpoint,
                                         start_step::open_ws_server, start_step::start_poller,
                                         start_step::start_status_loop),
                         [](const testing::TestParamInfo<std::string_view>& info) {
                           // "opening the motion endpoint" → "AfterOpeningTheMotionEndpoint"
                           std::string name = info.param.empty() ? "BeforeTheThreadRuns" : "After";
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names. A space is dropped and marks the next letter for upper case,
                           // so "the motion" adds "TheMotion".
                           bool word_start = true;
                           for (const char c : info.param) {
                             if (c == ' ') {
                               word_start = true;
                             } else if (std::isalnum(static_cast<unsigned char>(c))) {
                               name += word_start ? static_cast<char>(std::toupper(c)) : c;
                               word_start = false;
                             }
                           }
                           return name;
                         });

// A raw WebSocket client: enough to be greeted and to see the server close.
class RawClient {
 public:
  // Connects and upgrades with blocking calls, and returns once the blank line after the reply
  // headers has arrived. Nothing is consumed from the buffer, so received() still holds the reply
  // later.
  explicit RawClient(std::uint16_t port) : socket_(context_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
    asio::read_until(socket_, buffer_, "\r\n\r\n");
  }
  // Reads until the server ends the connection; true when it did.
  bool closed_by_server() {
    boost::system::error_code ec;
    // Without a completion condition this read goes on until an error, so it blocks while the
    // server keeps the connection open. Call it after a stop. An orderly close and a reset both
    // count as the end.
    asio::read(socket_, buffer_, ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  std::string received() const {
    const auto data = buffer_.data();
    return {asio::buffers_begin(data), asio::buffers_end(data)};
  }

 private:
  // Must stay ahead of the socket, which is constructed from it and has to be destroyed before it.
  asio::io_context context_;
  tcp::socket socket_;
  asio::streambuf buffer_;
};

TEST_F(HostTest, StopWhileRunningClosesClientsFreesPortsAndTheNextRunIsFresh) {
  centrals.devices = {{"AA:00:00:00:00:01", "$vyra-1"}, {"AA:00:00:00:00:02", "$vyra-2"}};
  make();
  start_and_wait_serving();
  const auto first_hub = controller->manager();
  on_loop([](BleManager& hub) { return hub.start_active(); });
  ASSERT_TRUE(eventually([&] { return last_connected == 2; }));
  RawClient client(controller->ws_port());
  // Waits until the server has counted the client; otherwise the stop could come before there is a
  // client to disconnect.
  ASSERT_TRUE(eventually([&] { return last_clients == 1; }));
  const std::uint16_t ws_port = controller->ws_port();
  const std::uint16_t http_port = controller->http_port();

  stop_and_wait();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_THAT(client.received(), testing::HasSubstr("101 Switching Protocols"));
  EXPECT_TRUE(log.contains("Daemon shutdown initiated"));
  EXPECT_TRUE(log.contains("WS client disconnected"));
  EXPECT_TRUE(port_free(ws_port));
  EXPECT_TRUE(port_free(http_port));
  EXPECT_TRUE(first_hub->devices.empty()) << "the clean-up disconnected every device";

  start_and_wait_serving();
  EXPECT_NE(controller->manager(), first_hub);
  const Json snapshot =
      on_loop([](BleManager& hub) -> asio::awaitable<Json> { co_return hub.snapshot_event(); });
  // The first run had active mode on and two devices, so these checks show that no such state
  // passes to the new hub.
  EXPECT_EQ(snapshot["active"], false);
  EXPECT_TRUE(snapshot["devices"].empty());
  stop_and_wait();
}

TEST_F(HostTest, AFailedStartUpIsLoggedAndTheNextStartCanBindBothPorts) {
  asio::io_context context;
  // Binds and listens at once on a port the system picks, and holds it until reset, so the
  // controller's own bind to that number fails.
  auto taken = std::make_unique<tcp::acceptor>(
      context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  HostOptions o = options();
  o.ws_port = taken->local_endpoint().port();
  make(o);
  controller->start();
  ASSERT_TRUE(controller->wait_stopped(10s));
  const std::string text = log.joined();
  EXPECT_THAT(text, testing::HasSubstr("[ERROR] daemon thread crashed: cannot listen on ws://"));
  EXPECT_THAT(text, testing::HasSubstr(
                        "\n  in DaemonController::_main, while opening the WebSocket server"));
  EXPECT_FALSE(log.contains("Daemon shutdown initiated"));
  // A port other than 0 shows that the motion endpoint was already open when the WebSocket server
  // failed, so the clean-up had something to release.
  ASSERT_NE(controller->http_port(), 0);
  EXPECT_TRUE(port_free(controller->http_port()));

  // The options still name this port, so the second start binds the very number that was refused
  // before.
  taken.reset();
  start_and_wait_serving();
  stop_and_wait();
}

// The panel learns of every end of a run, once its thread is done, and why a start failed.
TEST_F(HostTest, EachRunTellsItsEndOnceTheThreadIsDone) {
  asio::io_context context;
  auto taken = std::make_unique<tcp::acceptor>(
      context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = taken->local_endpoint().port();
  std::mutex mutex;
  std::vector<RunEnd> ends;
  std::vector<bool> alive_at_end;
  HostOptions o = options();
  o.http_port = port;
  make(o);
  // Assigned before start() so the first end is not missed. The mutex is needed because the test
  // thread polls the same vectors.
  controller->run_ended_fn = [&](const RunEnd& end) {
    std::lock_guard lock(mutex);
    ends.push_back(end);
    alive_at_end.push_back(controller->thread_alive());
  };
  controller->start();  // the motion endpoint's port is taken
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return ends.size() == 1;
  }));
  taken.reset();
  start_and_wait_serving();
  stop_and_wait();
  // Polled again, so the test does not depend on the callback having run by the time wait_stopped
  // returns.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return ends.size() == 2;
  }));

  std::lock_guard lock(mutex);
  EXPECT_TRUE(ends[0].failed);
  EXPECT_EQ(ends[0].step, start_step::open_motion_endpoint);
  EXPECT_EQ(ends[0].port_in_use, port);
  EXPECT_THAT(ends[0].error, testing::HasSubstr("Address already in use"));
  EXPECT_FALSE(ends[1].failed);
  EXPECT_EQ(ends[1].port_in_use, std::nullopt);
  EXPECT_EQ(alive_at_end, (std::vector<bool>{false, false}));
}

TEST_F(HostTest, AFailingStatusCallbackSkipsTheRestOfItsPassOnly) {
  failing_status = true;
  make();
  controller->start();
  // Three passes show that the loop survives the exception. The two zero counts below show that
  // the later callbacks of a failing pass are left out.
  EXPECT_TRUE(eventually([&] { return status_calls >= 3; }));
  EXPECT_EQ(devices_calls, 0);
  EXPECT_EQ(switchbot_calls, 0);
  stop_and_wait();
}

TEST_F(HostTest, ThePanelListenerIsRegisteredOncePerRun) {
  make();
  controller->add_local_listener_fn = [](const Json&) {};
  for (int run = 0; run < 2; ++run) {
    start_and_wait_serving();
    // One listener in both runs means that the function is registered anew on each hub and does
    // not pile up.
    EXPECT_EQ(on_loop([](BleManager& hub) -> asio::awaitable<std::size_t> {
                co_return hub.local_listeners.size();
              }),
              1u);
    stop_and_wait();
  }
}

// The clean-up disconnects; it does not switch active mode off, so no active_state goes out.
TEST_F(HostTest, AStopWithActiveModeOnDisconnectsWithoutAnActiveStateEvent) {
  centrals.devices = {{"AA:00:00:00:00:01", "$vyra-1"}, {"AA:00:00:00:00:02", "$vyra-2"}};
  make();
  std::mutex mutex;
  std::vector<std::string> events;
  controller->add_local_listener_fn = [&](const Json& event) {
    std::lock_guard lock(mutex);
    events.push_back(event["event"].get<std::string>());
  };
  start_and_wait_serving();
  on_loop([](BleManager& hub) { return hub.start_active(); });
  ASSERT_TRUE(eventually([&] { return last_connected == 2; }));
  std::size_t before_stop = 0;
  {
    std::lock_guard lock(mutex);
    // Marks where the stop begins. Events from switching active mode on lie before this index and
    // stay out of the counts below.
    before_stop = events.size();
  }
  stop_and_wait();
  const std::vector<std::string> after(events.begin() + before_stop, events.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), "device_disconnected"), 2);
  EXPECT_EQ(std::count(after.begin(), after.end(), "active_state"), 0);
}

// Connect attempts still in flight when the run ends are cancelled and joined before the hub
// goes away (AddressSanitizer watches this one).
TEST_F(HostTest, AStopWhileConnectsAreInFlightEndsThemBeforeTheHub) {
  for (int n = 1; n <= 12; ++n) {
    SimDeviceScript device;
    device.address = "AA:00:00:00:00:" + std::to_string(10 + n);
    device.name = "$vyra-" + std::to_string(n);
    // Odd numbers are slow and even ones fast, which gives six devices of each kind among the
    // twelve.
    device.connect_delay = n % 2 ? 1500ms : 5ms;
    centrals.devices.push_back(device);
  }
  HostOptions o = options();
  // Longer than the 1500 ms of the slow devices, so those attempts are still pending at the stop
  // and have not timed out.
  o.hub_timings.connect_timeout = 3s;
  make(o);
  start_and_wait_serving();
  on_loop([](BleManager& hub) { return hub.start_active(); });
  // The fast ones are up, the slow ones still connecting.
  ASSERT_TRUE(eventually([&] { return last_connected >= 6; }));
  EXPECT_LT(last_connected, 12);
  stop_and_wait();
  // The weak pointer still resolves because the controller keeps the last run. This local
  // reference ends with the test body, before the fixture destroys the controller and its loop.
  const auto central = centrals.last();
  ASSERT_TRUE(central);
  for (const auto& device : centrals.devices)
    EXPECT_FALSE(central->is_connected(device.address)) << device.address;
  EXPECT_TRUE(controller->manager()->devices.empty());
}

TEST_F(HostTest, TheStatusTellsConnectedDevicesAndClientsOnTheDaemonThread) {
  centrals.devices = {{"AA:00:00:00:00:03", "$vyra-3"}, {"AA:00:00:00:00:01", "$vyra-1"}};
  std::mutex mutex;
  std::vector<int> numbers;
  std::string callback_thread;
  HostOptions o = options();
  // Built directly because these callbacks capture locals of the test. The locals die before the
  // controller does, so the run has to be stopped before the test returns.
  controller = std::make_unique<DaemonController>(
      [&](int connected, int clients, std::vector<AdapterStatus>) {
        last_connected = connected;
        last_clients = clients;
        ++status_calls;
      },
      [&](std::vector<DeviceSummary> devices) {
        std::lock_guard lock(mutex);
        numbers.clear();
        for (const auto& d : devices)
          numbers.push_back(d.number);
        callback_thread = thread_name();
      },
      [](MotionState) {}, o);
  start_and_wait_serving();
  on_loop([](BleManager& hub) { return hub.start_active(); });
  ASSERT_TRUE(eventually([&] { return last_connected == 2; }));
  // The device list comes after the status callback within a pass, so seeing two connected devices
  // does not mean that the list has arrived.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return numbers.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    // The devices were added as 3 and then 1, so this order cannot come from the order of adding.
    EXPECT_EQ(numbers, (std::vector<int>{1, 3})) << "sorted by number";
    EXPECT_EQ(callback_thread, "ble-daemon");
  }
  EXPECT_EQ(last_clients, 0);
  stop_and_wait();
}

}  // namespace
}  // namespace talviq
