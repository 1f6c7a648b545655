/*
 * The hub's scans, links, writes, power-offs and active mode are run against a simulated central
 * whose devices have scripted delays and failures. scan_once returns the number of connect
 * attempts it started, not of links made, so tests follow it with run_until to let the background
 * tasks finish. run, in contrast, drives one operation to its end and gives its result. Outcomes
 * are read from the registry, the broadcast events, the captured log and the central's own record
 * of links and writes, which have to agree.
 */
#include "tests/support/hub_fixture.hpp"

namespace talviq {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class DeviceManager : public test::HubFixture {};

// A name qualifies when it is "$vyra-" in lower case followed by a number, so the four X devices
// are passed over. The registry keeps the order in which links are completed, not the order of
// numbers: delays of 1, 20 and 40 ms give 3, 1, 2.
TEST_F(DeviceManager, ConnectsNumberedKeloDevicesAndKeepsRegistryOrder) {
  add("A3", "$vyra-3", {.connect_delay = 1ms});
  add("A1", "$vyra-1", {.connect_delay = 20ms});
  add("A2", "$vyra-2", {.connect_delay = 40ms});
  add("X1", "Other-4");
  add("X2", "$vyra-x");
  add("X3", std::nullopt);
  add("X4", "$VYRA-5");

  EXPECT_EQ(run(hub.scan_once()), 3);
  EXPECT_THAT(log.str(), HasSubstr("[INFO] scan: 3 new $vyra-* candidates → connecting"));
  run_until([&] { return hub.devices.size() == 3; });
  EXPECT_THAT(registry_numbers(), ElementsAre(3, 1, 2));
  EXPECT_THAT(log.str(), HasSubstr("[INFO] ✓ Connected $vyra-3 (#3) A3"));
  EXPECT_THAT(events_named("device_connected"),
              ElementsAre(R"({"event": "device_connected", "number": 3, "name": "$vyra-3"})",
                          HasSubstr("\"number\": 1"), HasSubstr("\"number\": 2")));

  // A second scan finds nothing new: every number is linked.
  EXPECT_EQ(run(hub.scan_once()), 0);

  // A device disconnected on request loses its place, so when it is linked again it goes to the
  // end: 3, 2, 1.
  EXPECT_TRUE(run(hub.disconnect_one(1)));
  EXPECT_EQ(run(hub.scan_once()), 1);
  run_until([&] { return hub.devices.size() == 3; });
  EXPECT_THAT(registry_numbers(), ElementsAre(3, 2, 1));
}

// A run that stops while a scan is under way: what the scan heard is not linked any more.
TEST_F(DeviceManager, AScanThatEndsAfterTheStopBeganLinksNothing) {
  add("A1", "$vyra-1");
  bool scanned = false;
  // The lambda is a named local because its coroutine uses the captures through it; a temporary
  // would be gone while the scan is still waiting. The test also waits for the tasks to end before
  // it leaves this scope.
  const auto scan = [&]() -> boost::asio::awaitable<void> {
    EXPECT_EQ(co_await hub.scan_once(), 0);
    scanned = true;
  };
  hub.tasks().spawn(scan());
  run_until([&] { return central->scans_started() == 1; });
  // The stop has to fall after the scan has started and before it ends. The device is heard all
  // the same, yet the scan reports 0 attempts.
  hub.stop();
  run_until([&] { return scanned && hub.tasks().size() == 0; });
  EXPECT_FALSE(central->is_connected("A1"));
  EXPECT_TRUE(events.empty());
}

// A lost link, unlike a requested disconnect, leaves its entry in the registry, marked as not
// connected, and its event has no "manual" field.
TEST_F(DeviceManager, ADroppedLinkStaysRegisteredAndTheNextScanReplacesItInPlace) {
  add("A3", "$vyra-3");
  add("A1", "$vyra-1");
  link({"A3", "A1"});
  const auto old_three = hub.devices.find(3);
  central->drop_links("A3");
  run_until([&] { return !events_named("device_disconnected").empty(); });
  EXPECT_THAT(events_named("device_disconnected"),
              ElementsAre(R"({"event": "device_disconnected", "number": 3, "name": "$vyra-3"})"));
  EXPECT_FALSE(hub.devices.find(3)->is_connected());
  EXPECT_THAT(to_wire(hub.snapshot_event()["devices"][0], TextMode::as_is),
              HasSubstr("\"connected\": false"));

  // The entry still exists, but a dropped link counts as a new candidate. The new device object
  // takes the old one's place, so the order stays 3, 1 instead of becoming 1, 3.
  EXPECT_EQ(run(hub.scan_once()), 1);
  run_until([&] { return hub.devices.find(3) != old_three; });
  EXPECT_THAT(registry_numbers(), ElementsAre(3, 1));
  EXPECT_TRUE(hub.devices.find(3)->is_connected());
}

// Both attempts start, as number 5 is still free when the scan ends. EARLY links after 5 ms and is
// registered; LATE succeeds at 40 ms, takes over the number, and EARLY is disconnected. Each
// success is announced, hence two events for one remaining entry.
TEST_F(DeviceManager, TwoDevicesWithOneNumberLeaveTheLaterSuccessLinked) {
  add("EARLY", "$vyra-5", {.connect_delay = 5ms});
  add("LATE", "$vyra-5", {.connect_delay = 40ms});
  EXPECT_EQ(run(hub.scan_once()), 2);
  run_until([&] { return central->is_connected("LATE") && !central->is_connected("EARLY"); });
  EXPECT_EQ(hub.devices.find(5)->address(), "LATE");
  EXPECT_EQ(hub.devices.size(), 1u);
  EXPECT_EQ(events_named("device_connected").size(), 2u);
}

// Each device fails at another stage: N4 connects but lacks the notify characteristic, T6 hangs
// until the time-out, and E7 is refused outright. None was ever registered, so there is no event
// and no "Disconnected" line.
TEST_F(DeviceManager, FailedConnectsAreLoggedAndLeaveNoTrace) {
  add("N4", "$vyra-4", {.has_notify = false});
  add("T6", "$vyra-6", {.connect_hangs = true});
  add("E7", "$vyra-7", {.connect_error = "le-connection-abort-by-local"});
  EXPECT_EQ(run(hub.scan_once()), 3);
  run_until([&] { return log.str().find("$vyra-6 failed") != std::string::npos; });
  // The time-out's log line alone does not prove that every attempt has cleaned up; an empty task
  // list does.
  run_until([&] { return hub.tasks().size() == 0; });
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] ✗ Connect $vyra-4 failed: characteristic "
                                   "6e400003-b5a3-f393-e0a9-e50e24dcca9e not found"));
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] ✗ Connect $vyra-6 failed: connection timed out"));
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] ✗ Connect $vyra-7 failed: le-connection-abort"));
  EXPECT_TRUE(hub.devices.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(central->is_connected("N4"));  // the half-made link is closed, not left up
  EXPECT_THAT(log.str(), Not(HasSubstr("Disconnected")));
}

// Notifications of four bytes become events. In the battery one the third byte is the level, 0x5A
// being 90; in the touch one the third byte is 0x39, or 57, which gives 0.57 s. The digits
// 0.5700000000000001 come from double arithmetic, so another way of computing the time could
// change the text clients get.
TEST_F(DeviceManager, NotificationsBecomeTouchAndBatteryEvents) {
  add("A2", "$vyra-2");
  link({"A2"});
  central->notify("A2", {0x21, 0x00, 0x5A, 0x01});
  central->notify("A2", {0x07, 0x00, 0x39, 0x00});
  central->notify("A2", {0x07, 0x00, 0x39, 0x00, 0x00});
  central->notify("A2", {});
  // Five or zero bytes make no event, so waiting for two events is not enough to know that the
  // last notifications were handled. The wait for "length=0" further down covers those.
  run_until([&] { return events.size() == 2; });
  EXPECT_THAT(
      events,
      ElementsAre(
          R"({"event": "device_battery", "number": 2, "raw_level": 90, "raw": [33, 0, 90, 1]})",
          R"({"event": "device_touch", "number": 2, "response_time": 0.5700000000000001, "raw": [7, 0, 57, 0]})"));
  run_until([&] { return log.str().find("length=0") != std::string::npos; });
  EXPECT_THAT(log.str(),
              HasSubstr("[DEBUG] notify ignored (unexpected length=5): [7, 0, 57, 0, 0]"));
  EXPECT_THAT(log.str(), HasSubstr("[DEBUG] notify ignored (unexpected length=0): []"));
}

// A device object can outlive its link. Writes through it then return false without reaching the
// central and without a log line.
TEST_F(DeviceManager, WritesAndPowerOffOnADroppedLinkDoNothing) {
  add("A1", "$vyra-1");
  link({"A1"});
  const auto device = hub.devices.find(1);
  central->drop_links("A1");
  run_until([&] { return events.size() == 1; });
  // The log is copied after the loss was announced, so that lines about the loss itself do not
  // count as a change.
  const std::string before = log.str();
  EXPECT_FALSE(run(device->write({0x01})));
  EXPECT_FALSE(run(device->power_off()));
  EXPECT_TRUE(central->writes("A1").empty());
  EXPECT_EQ(log.str(), before);
}

// Also when the platform tells of the loss before its disconnect has returned.
TEST_F(DeviceManager, DisconnectOneSendsTheManualEventThenTheLinkLoss) {
  // Both orders of the platform's signals must give the same two events: the manual one first,
  // then the plain one for the link loss. Each case has its own address but the same number, which
  // works because the entry is gone after the first.
  for (const bool loss_first : {false, true}) {
    SCOPED_TRACE(loss_first ? "loss told first" : "disconnect returns first");
    const std::string address = loss_first ? "B3" : "A3";
    add(address, "$vyra-3", {.loss_before_disconnect_returns = loss_first});
    link({address});
    EXPECT_TRUE(run(hub.disconnect_one(3)));
    run_until([&] { return events.size() == 2; });
    EXPECT_THAT(
        events,
        ElementsAre(
            R"({"event": "device_disconnected", "number": 3, "name": "$vyra-3", "manual": true})",
            R"({"event": "device_disconnected", "number": 3, "name": "$vyra-3"})"));
    EXPECT_TRUE(hub.devices.empty());
    EXPECT_FALSE(run(hub.disconnect_one(3)));
    central->script(address).advertising = false;  // out of the next case's scan
    events.clear();
  }
}

// An unknown number gives false and no event. A registered device whose link has dropped also
// gives false, but it is removed and announced with "ok": false. When the write fails on a live
// link, the device is still disconnected and removed.
TEST_F(DeviceManager, PowerOffOneRemovesTheEntryWhateverTheWriteGave) {
  add("A4", "$vyra-4");
  add("A5", "$vyra-5", {.write_error = "GATT write failed"});
  link({"A4", "A5"});
  central->drop_links("A4");
  run_until([&] { return events.size() == 1; });
  events.clear();

  EXPECT_FALSE(run(hub.power_off_one(9)));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(run(hub.power_off_one(4)));
  EXPECT_THAT(
      events,
      ElementsAre(
          R"({"event": "device_powered_off", "number": 4, "name": "$vyra-4", "ok": false})"));

  EXPECT_FALSE(run(hub.power_off_one(5)));
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] write to $vyra-5 failed: GATT write failed"));
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] ⏻ Power-off write FAILED to $vyra-5 (#5)"));
  EXPECT_FALSE(central->is_connected("A5"));  // disconnected all the same
  EXPECT_TRUE(hub.devices.empty());
}

// Device 7 needs 20 ms to link and device 3 does not, so 3 is registered first although 7 was
// added first. Results and event follow that order.
TEST_F(DeviceManager, PowerOffAllGoesInRegistryOrderAndSwitchesActiveModeOff) {
  add("A7", "$vyra-7", {.connect_delay = 20ms});
  add("A3", "$vyra-3");
  run(hub.start_active());
  run_until([&] { return hub.devices.size() == 2; });
  events.clear();

  const auto results = run(hub.power_off_all());
  EXPECT_THAT(results, ElementsAre(std::pair(3, true), std::pair(7, true)));
  // A keepalive cycle may fall into the power-off's short wait; the power-off is there.
  EXPECT_THAT(central->writes("A3"), testing::Contains(Bytes{0x88, 0x00}));
  EXPECT_FALSE(hub.active);
  EXPECT_TRUE(hub.devices.empty());
  // Clients must hear that active mode is off before they hear the power-off results. Both
  // positions are checked against end() first, since a missing second event would otherwise pass
  // the comparison.
  const auto active_state =
      std::find(events.begin(), events.end(), R"({"event": "active_state", "active": false})");
  const auto all = std::find(events.begin(), events.end(),
                             R"({"event": "all_powered_off", "results": {"3": true, "7": true}})");
  ASSERT_NE(active_state, events.end());
  ASSERT_NE(all, events.end());
  EXPECT_LT(active_state, all);
  EXPECT_THAT(log.str(), HasSubstr("[INFO] ⏻ Power-off broadcast → 2 devices"));
  EXPECT_THAT(log.str(), HasSubstr("[INFO] ⏻ Power-off sent to $vyra-3 (#3)"));
}

// An empty registry still gets its event, with empty results, so a page waiting for the answer is
// not left hanging. Active mode was off already, so there is no active_state event.
TEST_F(DeviceManager, PowerOffAllWithNothingRegistered) {
  EXPECT_TRUE(run(hub.power_off_all()).empty());
  EXPECT_THAT(events, ElementsAre(R"({"event": "all_powered_off", "results": {}})"));
  EXPECT_THAT(log.str(), HasSubstr("⏻ Power-off broadcast → 0 devices"));
}

// Stopping what is not running is silent, with no event and no log line. The same holds for
// disconnect_all with nothing linked.
TEST_F(DeviceManager, ActiveModeSwitchesOnOnceAndOffOnlyWhenThereIsSomethingToStop) {
  run(hub.stop_active());
  run(hub.disconnect_all());
  EXPECT_TRUE(events.empty());
  EXPECT_THAT(log.str(), Not(HasSubstr("DISABLED")));

  run(hub.start_active());
  EXPECT_THAT(events, ElementsAre(R"({"event": "active_state", "active": true})"));
  EXPECT_THAT(log.str(), HasSubstr("[INFO] [active] ▶ ENABLED → start scan + keepalive loops"));
  const int scans = central->scans_started();
  run(hub.start_active());  // already on: one scan right away, no event
  EXPECT_GE(central->scans_started(), scans + 1);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_THAT(log.str(), HasSubstr("[active] already active — issuing immediate scan"));

  run(hub.stop_active());
  EXPECT_THAT(events.back(), R"({"event": "active_state", "active": false})");
  EXPECT_THAT(log.str(), HasSubstr("[INFO] [active] ■ DISABLED → stop loops + disconnect all"));
  run_until([&] { return hub.tasks().size() == 0; });  // both loops ended
}

// The scan fails twice in each round, first with the BLE error type and then with another one. If
// either kind escaped the loop, no later scan would run and the device would stay unlinked. Links
// survive stop_active with disconnect false, so the second round waits for two devices.
TEST_F(DeviceManager, ScanFailuresOfEveryKindAreLoggedAndTheLoopGoesOn) {
  for (const bool as_ble_error : {true, false}) {
    central->fail_scans(2, "org.freedesktop.DBus.Error.AccessDenied", as_ble_error);
    add(as_ble_error ? "A1" : "A2", as_ble_error ? "$vyra-1" : "$vyra-2");
    run(hub.start_active());
    run_until([&] { return hub.devices.size() == (as_ble_error ? 1u : 2u); });
    EXPECT_THAT(log.str(),
                HasSubstr("[WARNING] scan err: org.freedesktop.DBus.Error.AccessDenied"));
    run(hub.stop_active(/*disconnect=*/false));
  }
}

// The write takes 1000 ms, so at the time of the shutdown it has neither succeeded nor failed.
// Ending it early must not be reported as a warning.
TEST_F(DeviceManager, AKeepaliveCutShortByTheShutDownIsNoFailedWrite) {
  add("A1", "$vyra-1", {.write_delay = 1000ms});
  run(hub.start_active());
  run_until([&] { return central->is_connected("A1"); });
  // Without the restart, run_for could return at once, because the earlier runs may have left the
  // context stopped.
  context.restart();
  context.run_for(150ms);  // the first keepalive (every 60 ms here) is still on its way
  run(hub.shutdown());

  EXPECT_THAT(log.str(), Not(HasSubstr("[WARNING]")));
  EXPECT_FALSE(central->is_connected("A1"));
}

// A dropped device stays registered, so the keepalive counts it as a failure without writing to
// it; the two linked ones give the 2 OK.
TEST_F(DeviceManager, KeepaliveWritesToLinkedDevicesAndCountsDroppedOnes) {
  add("A1", "$vyra-1");
  add("A2", "$vyra-2");
  add("A3", "$vyra-3");
  run(hub.start_active());
  run_until([&] { return hub.devices.size() == 3; });
  // Were it still advertising, the scan loop would link it again and the count could return to 3
  // OK.
  central->script("A2").advertising = false;  // gone for good
  central->drop_links("A2");
  run_until([&] { return log.str().find("2 OK / 1 fail") != std::string::npos; });
  EXPECT_THAT(log.str(),
              testing::ContainsRegex(
                  R"(\[INFO\] 🔄 KeepAlive \[[0-9]{2}:[0-9]{2}:[0-9]{2}\] 2 OK / 1 fail)"));
  EXPECT_THAT(central->writes("A1"), testing::Contains(Bytes{0x00, 0x00}));
  EXPECT_THAT(central->writes("A2"), Not(testing::Contains(Bytes{0x00, 0x00})));
}

// Device 1 takes 60 ms to disconnect, and device 2 links after 10 ms, in the middle of that.
// Working from a list made at the start would leave device 2 linked after disconnect_all had
// returned.
TEST_F(DeviceManager, ALinkThatArrivesDuringDisconnectAllIsDisconnectedToo) {
  add("A1", "$vyra-1", {.disconnect_delay = 60ms});
  link({"A1"});
  add("A2", "$vyra-2", {.connect_delay = 10ms});
  EXPECT_EQ(run(hub.scan_once()), 1);  // the attempt for #2 is under way
  run(hub.disconnect_all());
  EXPECT_TRUE(hub.devices.empty());
  EXPECT_FALSE(central->is_connected("A1"));
  EXPECT_FALSE(central->is_connected("A2"));
}

// While the run goes on, a page's disconnect_all takes one device after another in registry
// order, each to its end, however long it takes.
TEST_F(DeviceManager, DisconnectAllTakesOneDeviceAfterAnotherInRegistryOrder) {
  // Device 1 is slow and device 2 quick, so disconnecting both at once would announce 2 before 1.
  // They are linked one at a time to fix the registry order.
  add("A1", "$vyra-1", {.disconnect_delay = 150ms});  // beyond the stop's time-out
  link({"A1"});
  add("A2", "$vyra-2", {.disconnect_delay = 5ms});
  link({"A2"});

  test::exchange(context, hub, {R"({"cmd": "disconnect_all"})"});
  run_until([&] { return events_named("device_disconnected").size() == 2; });
  EXPECT_THAT(events_named("device_disconnected"),
              ElementsAre(HasSubstr(R"("number": 1)"), HasSubstr(R"("number": 2)")));
  EXPECT_TRUE(hub.devices.empty());
  EXPECT_THAT(log.str(), Not(HasSubstr("[WARNING]")));
}

// When the run is stopping, it waits one time-out for all.
TEST_F(DeviceManager, DisconnectAllOfAStoppingRunWaitsOneTimeOutForAllAndNamesTheSlowDevices) {
  add("A1", "$vyra-1", {.disconnect_delay = 10s});
  add("A2", "$vyra-2", {.disconnect_delay = 10s});
  add("A3", "$vyra-3", {.disconnect_delay = 20ms});
  link({"A1", "A2", "A3"});

  // The stop comes first, as it is what changes disconnect_all from waiting for each device to one
  // shared limit of 0.1 s. The two slow devices would take 20 s one after the other; the test
  // allows 1 s. Their entries are removed even though their disconnects are not done.
  hub.stop();
  const auto started = std::chrono::steady_clock::now();
  run(hub.disconnect_all());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(hub.devices.empty());
  EXPECT_FALSE(central->is_connected("A3"));
  for (const char* slow : {"$vyra-1 (#1)", "$vyra-2 (#2)"}) {
    EXPECT_THAT(log.str(), HasSubstr(std::string("[WARNING] ⚠️ Disconnect ") + slow +
                                     " still not done after 0.1 s"));
  }
  EXPECT_THAT(log.str(), Not(HasSubstr("Disconnect $vyra-3")));
}

// The log line about candidates shows that the attempt is under way. Stopping without
// disconnecting ends the loops but not that attempt, so the device is registered 30 ms later with
// active mode off.
TEST_F(DeviceManager, StopActiveLeavesConnectAttemptsRunning) {
  add("A1", "$vyra-1", {.connect_delay = 30ms});
  run(hub.start_active());
  run_until([&] { return log.str().find("candidates") != std::string::npos; });
  run(hub.stop_active(/*disconnect=*/false));
  run_until([&] { return hub.devices.size() == 1; });
  EXPECT_FALSE(hub.active);
}

}  // namespace
}  // namespace talviq
