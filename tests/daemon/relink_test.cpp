#include "tests/support/hub_fixture.hpp"

namespace talviq {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// The scan loop scans once when active mode begins and then not for an hour: whatever links
// a dropped device again within the test is the relink.
HubTimings relink_timings() {
  HubTimings t = test::short_timings();
  t.scan_interval = 1h;
  t.keepalive_interval = 1h;
  t.relink_backoff = 10ms;
  return t;
}

class Relink : public test::HubFixture {
 protected:
  explicit Relink(HubTimings timings = relink_timings()) : HubFixture(timings) {}

  void start_linked(const std::vector<std::string>& addresses) {
    run(hub.start_active());
    run_until([&] {
      for (const auto& a : addresses) {
        if (!central->is_connected(a)) return false;
      }
      return true;
    });
    events.clear();
  }

  std::size_t attempts(const std::string& address) const {
    return central->connect_attempts(address).size();
  }
};

TEST_F(Relink, ADroppedDeviceIsLinkedAgainBeforeTheNextScan) {
  add("A3", "$vyra-3");
  add("A1", "$vyra-1");
  start_linked({"A3", "A1"});
  const int scans = central->scans_started();

  central->drop_links("A3");
  run_until([&] { return central->is_connected("A3"); });
  run_until([&] { return events.size() == 2; });
  EXPECT_THAT(events,
              ElementsAre(R"({"event": "device_disconnected", "number": 3, "name": "$vyra-3"})",
                          R"({"event": "device_connected", "number": 3, "name": "$vyra-3"})"));
  EXPECT_EQ(central->scans_started(), scans);
  EXPECT_THAT(registry_numbers(), ElementsAre(3, 1));  // back in its old place
  EXPECT_THAT(log.str(), HasSubstr("[INFO] [active] $vyra-3 (#3) lost its link — linking it "
                                   "again"));
}

// Whatever ends a link on purpose, the device stays unlinked: no relink, now or later.
TEST_F(Relink, ManualDisconnectsPowerOffsAndTheEndOfActiveModeAreNotRelinked) {
  const std::vector<std::pair<std::string, std::function<void(BleManager&)>>> cases = {
      {"disconnect_one", [this](BleManager& hub) { run(hub.disconnect_one(2)); }},
      {"power_off_one", [this](BleManager& hub) { run(hub.power_off_one(2)); }},
      {"disconnect_all", [this](BleManager& hub) { run(hub.disconnect_all()); }},
      {"stop_active", [this](BleManager& hub) { run(hub.stop_active()); }},
      {"power_off_all", [this](BleManager& hub) { run(hub.power_off_all()); }},
  };
  int n = 0;
  for (const auto& [name, end_link] : cases) {
    SCOPED_TRACE(name);
    const std::string address = "B" + std::to_string(++n);
    add(address, "$vyra-2");
    start_linked({address});
    const auto before = attempts(address);
    end_link(hub);
    context.restart();
    context.run_for(200ms);  // twenty times the first pause
    EXPECT_EQ(attempts(address), before);
    EXPECT_FALSE(central->is_connected(address));
    central->script(address).advertising = false;  // out of the next case's scan
    run(hub.stop_active(/*disconnect=*/false));
  }
  EXPECT_THAT(log.str(), testing::Not(HasSubstr("lost its link")));
}

// A device called off while a relink try is under way is not entered when the try succeeds.
TEST_F(Relink, ADisconnectDuringARelinkTryEndsTheTry) {
  add("A5", "$vyra-5");
  start_linked({"A5"});
  central->script("A5").connect_delay = 50ms;
  central->drop_links("A5");
  run_until([&] { return attempts("A5") == 2; });
  EXPECT_TRUE(run(hub.disconnect_one(5)));
  context.restart();
  context.run_for(150ms);
  EXPECT_FALSE(central->is_connected("A5"));
  EXPECT_TRUE(hub.devices.empty());
}

TEST_F(Relink, ARelinkHoldsTheAddressSoThatAScanStartsNoSecondConnect) {
  add("A4", "$vyra-4");
  start_linked({"A4"});
  central->script("A4").connect_delay = 100ms;
  central->drop_links("A4");
  run_until([&] { return attempts("A4") == 2; });  // the relink's try is under way
  EXPECT_EQ(run(hub.scan_once()), 0);
  run_until([&] { return central->is_connected("A4"); });
  EXPECT_EQ(attempts("A4"), 2u);
}

HubTimings silent_timings() {
  HubTimings t = relink_timings();
  t.scan_interval = 100ms;  // pauses of 10, 20, 40 and 80 ms fit; 160 ms does not
  t.connect_timeout = 5ms;
  return t;
}

class SilentRelink : public Relink {
 protected:
  SilentRelink() : Relink(silent_timings()) {}
};

TEST_F(SilentRelink, ASilentDeviceIsTriedAfterGrowingPausesThenLeftToTheScanLoop) {
  const HubTimings t = silent_timings();
  add("A6", "$vyra-6");
  start_linked({"A6"});
  central->script("A6").advertising = false;
  central->drop_links("A6");
  run_until([&] { return log.str().find("left to the scan loop") != std::string::npos; });

  const auto tries = central->connect_attempts("A6");
  ASSERT_EQ(tries.size(), 6u);  // the first link, then five tries
  auto pause = 10ms;
  for (std::size_t i = 2; i < tries.size(); ++i, pause *= 2) {
    EXPECT_GE(tries[i] - tries[i - 1], pause + t.connect_timeout) << "before try " << i;
  }
  EXPECT_THAT(log.str(), HasSubstr("[INFO] [active] $vyra-6 (#6) not back after 5 tries — left "
                                   "to the scan loop"));
  // Back on the air, the scan loop links it.
  central->script("A6").advertising = true;
  run_until([&] { return central->is_connected("A6"); });
}

}  // namespace
}  // namespace talviq
