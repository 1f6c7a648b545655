// A hub on simulated devices and a scripted cloud API, and one in-memory client whose
// messages go through the whole command dispatch, all on one loop with no sockets.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "daemon/ble/simulated_central.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/bridge/ws_handler.hpp"
#include "fuzz/fuzz_support.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/scripted_switchbot.hpp"

namespace talviq::fuzz {

class HubSession {
 public:
  HubSession() {
    forget_saved_settings();
    for (const char* address : {"AA:00:00:00:00:01", "AA:00:00:00:00:02"}) {
      SimDeviceScript script;
      script.address = address;
      script.name = std::string("$vyra-") + address[16];
      central->add_device(std::move(script));
    }
  }

  // Runs the loop until `done` holds, for at most `budget` of the loop's time; false when the
  // budget ran out or nothing was left to wait for. Whenever nothing is ready, time jumps to the
  // earliest timer, so a wait costs nothing and an input replays the same on any machine.
  template <typename Done>
  bool run_until(Done done, Clock::duration budget = std::chrono::minutes(1)) {
    const auto deadline = Clock::now() + budget;
    while (!done()) {
      // A loop that ran out of work stays stopped until restarted, even with new work.
      if (context.stopped()) context.restart();
      if (context.poll() > 0) continue;
      if (context.stopped()) return false;
      const auto wait = Clock::take_next_wait();
      if (!wait || *wait > deadline - Clock::now()) return false;
      Clock::advance(std::max(*wait, Clock::duration(1)));
    }
    return true;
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
    if (!run_until([this] { return handled_; })) client->break_connection();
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
    if (!run_until([&] { return shut && handled_; }, std::chrono::hours(1))) {
      std::fprintf(stderr, "the hub did not shut down (hub %s, client %s)\n",
                   shut ? "shut down" : "still up", handled_ ? "served" : "still served");
      std::abort();
    }
  }

  boost::asio::io_context context;
  std::shared_ptr<SimulatedCentral> central =
      std::make_shared<SimulatedCentral>(context.get_executor());
  std::shared_ptr<test::ScriptedSwitchBot> cloud = std::make_shared<test::ScriptedSwitchBot>();
  BleManager hub{context.get_executor(), central, HubTimings{}, cloud};

 private:
  bool handled_ = true;
};

}  // namespace talviq::fuzz
