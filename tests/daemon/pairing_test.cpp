#include <sys/stat.h>

#include <fstream>

#include "tests/support/hub_fixture.hpp"
#include "user_config/user_config.hpp"

namespace talviq {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class Pairing : public test::HubFixture {
 protected:
  static std::string addresses(const std::vector<PairCandidate>& candidates) {
    std::string out;
    for (const auto& c : candidates)
      out += c.address + " ";
    return out;
  }
  Json known_addresses() { return user_config::load()["ble"]["known_addresses"]; }
  // A save replaces the file with a new one.
  ino_t config_file_identity() {
    struct stat info {};
    ::stat((config_home.path() / "talviq" / "config.json").c_str(), &info);
    return info.st_ino;
  }
};

TEST_F(Pairing, ScanListsKeloDevicesNumberedFirstInScanOrder) {
  add("L3", "$vyra-3");
  link({"L3"});  // number 3 linked through yet another address
  // L3 drops out of the scan but its link stays. B3 and B3b are then reported as connected
  // although neither was linked, because the flag goes by the number 3 and not by the address.
  central->script("L3").advertising = false;
  add("B12", "$vyra-12", {.rssi = -70});
  add("B3", "$vyra-3", {.rssi = -50});
  add("BX", "$vyra-x", {.rssi = -80});
  add("OTHER", "Other-2");
  add("B3b", "$vyra-3", {.rssi = -55});

  const auto candidates = run(hub.scan_pair_candidates());
  // Numbers ascend (3, 3, 12) whatever the order of the add calls. BX has the prefix but no number
  // and comes last, and OTHER is left out.
  EXPECT_EQ(addresses(candidates), "B3 B3b B12 BX ");
  Json list = Json::array();
  for (const auto& c : candidates)
    list.push_back(c.to_json());
  EXPECT_EQ(
      to_wire(list, TextMode::escaped),
      R"([{"address": "B3", "name": "$vyra-3", "number": 3, "rssi": -50, "connected": true}, )"
      R"({"address": "B3b", "name": "$vyra-3", "number": 3, "rssi": -55, "connected": true}, )"
      R"({"address": "B12", "name": "$vyra-12", "number": 12, "rssi": -70, "connected": false}, )"
      R"({"address": "BX", "name": "$vyra-x", "number": null, "rssi": -80, "connected": false}])");
}

// A page's text reaches the log clipped: a hundred such pairings wrote hundreds of megabytes.
TEST_F(Pairing, AHugeAddressReachesTheLogClipped) {
  const PairResult result = run(hub.pair_connect(std::string(1 << 20, 'A')));
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(log.str(), HasSubstr("… (1048576 bytes), re-scanning"));
  EXPECT_LT(log.str().size(), 4096u);
}

// Cancelled, as at shut-down: no failure of the device, nothing remembered.
TEST_F(Pairing, ACancelledPairingIsNoFailureAndRemembersNothing) {
  add("C4", "$vyra-4", {.connect_delay = 1000ms});
  // Puts C4 in the cache, so that the attempt below goes straight to its slow connect and the
  // cancellation does not hit a re-scan instead.
  run(hub.scan_pair_candidates());
  const auto attempt = [&]() -> boost::asio::awaitable<void> { co_await hub.pair_connect("C4"); };
  hub.tasks().spawn(attempt());
  // Lets the spawned attempt start and reach the connect delay. Without this turn of the loop the
  // cancellation would come before the attempt had begun.
  context.poll();
  hub.tasks().cancel_all();
  run_until([&] { return hub.tasks().size() == 0; });
  EXPECT_EQ(known_addresses(), Json::array());
  EXPECT_THAT(log.str(), Not(HasSubstr("[WARNING]")));
  EXPECT_FALSE(central->is_connected("C4"));
}

TEST_F(Pairing, ConnectUsesTheCacheOfTheLastGoodScan) {
  add("B2", "$vyra-2");
  run(hub.scan_pair_candidates());
  // The second scan fails and returns an empty list, yet the result of the first one must stay in
  // the cache for the pairing below.
  central->fail_scans(1, "adapter busy");
  EXPECT_TRUE(run(hub.scan_pair_candidates()).empty());
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] pair scan err: adapter busy"));

  const int scans = central->scans_started();
  const PairResult result = run(hub.pair_connect("B2"));
  EXPECT_EQ(central->scans_started(), scans);  // no re-scan
  EXPECT_EQ(to_wire(result.to_json(), TextMode::as_is),
            R"({"ok": true, "number": 2, "name": "$vyra-2", "event": "pair_result"})");
  EXPECT_TRUE(hub.devices.find(2)->is_connected());
  EXPECT_FALSE(hub.active);  // pairing leaves active mode alone
  EXPECT_EQ(known_addresses(), Json::array({"B2"}));
}

TEST_F(Pairing, ACacheMissScansAgainAndTakesAnyNameThatGivesANumber) {
  // No scan has run in this test, so the lookup must miss. The name lacks the "$vyra-" prefix and
  // still gives the number 5.
  add("C5", "Kelo 5");
  const PairResult result = run(hub.pair_connect("C5"));
  EXPECT_THAT(log.str(), HasSubstr("[INFO] pair_connect: cache miss for C5, re-scanning…"));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.number, 5);
}

TEST_F(Pairing, RefusalsChangeNothing) {
  add("DX", "$vyra-x");
  add("DN", std::nullopt);
  add("D9", "$vyra-9", {.connect_delay = 50ms});
  const auto refusal = [&](std::string address) {
    return to_wire(run(hub.pair_connect(std::move(address))).to_json(), TextMode::as_is);
  };
  // The delimiter j is needed because the message itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(
      refusal("nowhere"),
      R"j({"ok": false, "error": "device not advertising (address=nowhere)", "event": "pair_result"})j");
  EXPECT_EQ(
      refusal("DX"),
      R"({"ok": false, "error": "unparseable device name: '$vyra-x'", "event": "pair_result"})");
  EXPECT_THAT(refusal("DN"), HasSubstr("unparseable device name: (no name)"));
  // The expected scan error shows that D9 is still a cache miss, so the re-scans made for the
  // refusals above do not stand in for a pair scan.
  central->fail_scans(1, "no adapter");
  EXPECT_THAT(refusal("D9"), HasSubstr(R"("error": "scan err: no adapter")"));

  // Now D9 is cached, and the first attempt spends its time in the 50 ms connect delay, where the
  // second one finds it.
  run(hub.scan_pair_candidates());
  // Named: a coroutine lambda reaches its captures through the lambda object.
  const auto first_attempt = [&]() -> boost::asio::awaitable<void> {
    co_await hub.pair_connect("D9");
  };
  hub.tasks().spawn(first_attempt());

  run_until([&] { return central->scans_started() > 0; });
  context.poll();  // the first attempt has marked its address
  EXPECT_THAT(refusal("D9"), HasSubstr(R"("error": "already connecting")"));
  run_until([&] { return hub.tasks().size() == 0; });
  EXPECT_EQ(known_addresses(), Json::array({"D9"}));  // by the first attempt only
}

TEST_F(Pairing, RemembersEveryAttemptedAddressOnce) {
  add("L1", "$vyra-1");
  link({"L1"});  // number 1 is linked through another address
  central->script("L1").advertising = false;
  add("F1", "$vyra-1", {.connect_error = "refused"});
  add("F2", "$vyra-2", {.connect_error = "refused"});
  run(hub.scan_pair_candidates());

  struct Case {
    const char* address;
    int number;
    bool ok;  // whether the number is linked, by this device or another
  };
  for (const Case& c : {Case{"F1", 1, true}, Case{"F2", 2, false}}) {
    SCOPED_TRACE(c.address);
    const PairResult failed = run(hub.pair_connect(c.address));
    EXPECT_EQ(failed.ok, c.ok);
    EXPECT_EQ(failed.number, c.number);
    EXPECT_THAT(log.str(), HasSubstr("[WARNING] ✗ Connect $vyra-" + std::to_string(c.number) +
                                     " failed: refused"));
  }
  // A failed connect is remembered all the same, in the order of the attempts.
  EXPECT_EQ(known_addresses(), Json::array({"F1", "F2"}));

  central->script("F2").connect_error.reset();
  const auto saved = config_file_identity();
  EXPECT_TRUE(run(hub.pair_connect("F2")).ok);
  EXPECT_EQ(known_addresses(), Json::array({"F1", "F2"}));
  EXPECT_EQ(config_file_identity(), saved);  // nothing new, so not saved again
}

// A platform keeps one link per device, whichever object asks for it: the newer object takes
// the link over instead of ending it under itself.
TEST_F(Pairing, PairingALinkedDeviceHandsItsLinkOverWithoutALoss) {
  add("P4", "$vyra-4");
  run(hub.scan_pair_candidates());
  ASSERT_TRUE(run(hub.pair_connect("P4")).ok);
  // Holding on to the older object allows the check that it was replaced and that it no longer
  // counts as connected.
  const auto older = hub.devices.find(4);
  events.clear();

  EXPECT_TRUE(run(hub.pair_connect("P4")).ok);
  // An io_context that has run out of work is stopped, and poll would then return without running
  // anything.
  context.restart();
  context.poll();  // a loss notice would be on its way now
  run_until([&] { return hub.tasks().size() == 0; });
  EXPECT_THAT(events,
              ElementsAre(R"({"event": "device_connected", "number": 4, "name": "$vyra-4"})"));
  const auto newer = hub.devices.find(4);
  EXPECT_NE(newer, older);
  EXPECT_TRUE(newer->is_connected());
  EXPECT_FALSE(older->is_connected());
  EXPECT_THAT(log.str(), Not(HasSubstr("Disconnected")));

  // The notification has to arrive through the newer object. Together with the connect event it
  // makes two events, exactly one of them a touch, so the older object does not report it as well.
  central->notify("P4", {0x07, 0x00, 0x39, 0x00});
  run_until([&] { return events.size() == 2; });
  EXPECT_THAT(events_named("device_touch"), ElementsAre(HasSubstr(R"("number": 4)")));
}

// Sections written as null are empty: the pairing is remembered, not refused.
TEST_F(Pairing, RemembersIntoSectionsWrittenAsNull) {
  // An ofstream creates a file but not its folder.
  std::filesystem::create_directories(config_home.path() / "talviq");
  add("N1", "$vyra-1");
  run(hub.scan_pair_candidates());
  for (const char* stored : {R"({"ble": null})", R"({"ble": {"known_addresses": null}})"}) {
    // The temporary stream is destroyed at the end of this statement, which flushes the text
    // before the pairing reads it. Rewriting the file also removes the address stored in the
    // previous round, so each form is tested with a fresh save.
    std::ofstream(config_home.path() / "talviq" / "config.json") << stored;
    EXPECT_TRUE(run(hub.pair_connect("N1")).ok) << stored;
    EXPECT_EQ(known_addresses(), Json::array({"N1"})) << stored;
  }
  EXPECT_THAT(log.str(), Not(HasSubstr("save known_addresses failed")));
}

TEST_F(Pairing, AnUnwritableConfigurationOnlyWarns) {
  std::ofstream(config_home.path() / "blocker") << "";
  ::setenv("XDG_CONFIG_HOME", (config_home.path() / "blocker").c_str(), 1);
  add("U1", "$vyra-1");
  run(hub.scan_pair_candidates());
  EXPECT_TRUE(run(hub.pair_connect("U1")).ok);
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] save known_addresses failed: cannot create folder"));
}

}  // namespace
}  // namespace talviq
