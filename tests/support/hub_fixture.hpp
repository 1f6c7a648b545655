// A hub on simulated devices with short timings, its events and its log captured.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "daemon/ble/simulated_central.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/bridge/ws_handler.hpp"
#include "daemon/device/connected_device.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace talviq::test {

inline HubTimings short_timings() {
  using std::chrono::milliseconds;
  HubTimings t;
  t.connect_timeout = milliseconds(200);
  t.power_off_wait = milliseconds(5);
  t.scan_duration = milliseconds(10);
  t.scan_interval = milliseconds(10);
  t.keepalive_interval = milliseconds(60);
  t.disconnect_timeout = milliseconds(100);
  return t;
}

// One client sends the messages, waits until a last ping is answered (every command before it
// has then ended: a client's commands run in order) and closes; what it received after its
// snapshot, that pong left out. A command that fails breaks the connection before the pong.
inline std::vector<std::string> exchange(boost::asio::io_context& context, BleManager& hub,
                                         std::vector<std::string> messages,
                                         bool expect_failure = false) {
  static const std::string kPong = R"({"event": "pong"})";
  auto client = std::make_shared<FakeClient>(context.get_executor());
  for (auto& m : messages)
    client->push(std::move(m));
  client->push(R"({"cmd": "ping"})");
  std::exception_ptr failure;
  bool ended = false;
  boost::asio::co_spawn(context, ws_handler(client, hub), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  run_until(context,
            [&] { return ended || (!client->sent.empty() && client->sent.back() == kPong); });
  client->close();
  run_until(context, [&] { return ended; });
  if (expect_failure) {
    EXPECT_TRUE(failure) << "the connection did not fail";
  } else if (failure) {
    std::rethrow_exception(failure);
  }
  std::vector<std::string> out(client->sent.begin() + 1, client->sent.end());
  if (!expect_failure && !out.empty() && out.back() == kPong) out.pop_back();
  return out;
}

class HubFixture : public testing::Test {
 protected:
  explicit HubFixture(HubTimings timings = short_timings())
      : hub{context.get_executor(), central, timings} {
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    hub.local_listeners.push_back(
        [this](const Json& event) { events.push_back(to_wire(event, TextMode::as_is)); });
  }
  // As a daemon run ends: tasks joined, links ended, the central closed. A link left up would
  // keep its device and itself alive through its loss notice.
  ~HubFixture() override { run(hub.shutdown()); }

  // A numbered device that connects at once unless the script says otherwise.
  void add(const std::string& address, std::optional<std::string> name,
           SimDeviceScript script = {}) {
    script.address = address;
    script.name = std::move(name);
    central->add_device(std::move(script));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return run_task(context, std::move(task));
  }
  void run_until(const std::function<bool()>& done) { test::run_until(context, done); }

  // Connects the given devices (already added) through the normal connect attempt.
  void link(const std::vector<std::string>& addresses) {
    run(hub.start_active());
    run_until([&] {
      for (const auto& a : addresses) {
        if (!central->is_connected(a)) return false;
      }
      return true;
    });
    run(hub.stop_active(/*disconnect=*/false));
    events.clear();
  }

  std::vector<int> registry_numbers() const {
    std::vector<int> numbers;
    for (const auto& [number, device] : hub.devices)
      numbers.push_back(number);
    return numbers;
  }

  std::vector<std::string> events_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.find("\"event\": \"" + name + "\"") != std::string::npos) out.push_back(e);
    }
    return out;
  }

  TempDir config_home;
  boost::asio::io_context context;
  std::shared_ptr<SimulatedCentral> central =
      std::make_shared<SimulatedCentral>(context.get_executor());
  BleManager hub;
  std::vector<std::string> events;
  test::LogCapture log;
};

}  // namespace talviq::test
