// A hub on simulated devices and a scripted cloud API, and one in-memory client whose
// messages go through the whole command dispatch, all on one loop with no sockets.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "daemon/ble/simulated_central.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/bridge/ws_handler.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/scripted_switchbot.hpp"

namespace talviq::fuzz {

inline HubTimings fast_timings() {
  using std::chrono::milliseconds;
  HubTimings t;
  t.connect_timeout = milliseconds(20);
  t.power_off_wait = milliseconds(1);
  t.scan_duration = milliseconds(1);
  t.scan_interval = milliseconds(1);
  t.keepalive_interval = milliseconds(5);
  t.disconnect_timeout = milliseconds(10);
  return t;
}

class HubSession {
 public:
  HubSession() {
    for (const char* address : {"AA:00:00:00:00:01", "AA:00:00:00:00:02"}) {
      SimDeviceScript script;
      script.address = address;
      script.name = std::string("$vyra-") + address[16];
      central->add_device(std::move(script));
    }
  }

  // Runs the loop until `done` holds, for at most `budget`.
  template <typename Done>
  void run_until(Done done, std::chrono::milliseconds budget = std::chrono::milliseconds(200)) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // A loop that ran out of work stays stopped until restarted, even with new work.
      if (context.stopped()) context.restart();
      context.run_one_for(std::chrono::milliseconds(10));
    }
  }

  // The client's messages, then its normal close. A handler that ends with an exception is the
  // server's cue to close the connection as after an internal error: an outcome like any other.
  std::shared_ptr<test::FakeClient> serve(const std::vector<std::string>& messages) {
    auto client = std::make_shared<test::FakeClient>(context.get_executor());
    for (const auto& m : messages)
      client->push(m);
    client->close();
    handled_ = false;
    boost::asio::co_spawn(context, ws_handler(client, hub),
                          [this](std::exception_ptr) { handled_ = true; });
    // A command may rightly wait as long as the client asked (a scan's duration, say): the
    // budget keeps one input from stalling the fuzzer.
    run_until([this] { return handled_; });
    if (!handled_) client->break_connection();
    return client;
  }

  // As a daemon run ends; a failure to shut down is a finding.
  ~HubSession() {
    bool shut = false;
    context.restart();
    boost::asio::co_spawn(context, hub.shutdown(), [&shut](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      shut = true;
    });
    while (!shut || !handled_) {
      if (context.run_one() == 0 && context.stopped()) {
        std::fprintf(stderr,
                     "the loop ran out of work with%s the hub shut down and%s the client served\n",
                     shut ? "" : "out", handled_ ? "" : "out");
        std::abort();
      }
    }
  }

  boost::asio::io_context context;
  std::shared_ptr<SimulatedCentral> central =
      std::make_shared<SimulatedCentral>(context.get_executor());
  std::shared_ptr<test::ScriptedSwitchBot> cloud = std::make_shared<test::ScriptedSwitchBot>();
  BleManager hub{context.get_executor(), central, fast_timings(), cloud};

 private:
  bool handled_ = true;
};

}  // namespace talviq::fuzz
