/*
 * Checks how a raw level becomes a battery reading, which JSON events yield one, and how devices
 * are asked for their level. The first two parts call plain functions and need no hub. The third
 * runs request_battery_levels on the fixture's hub and then looks at the bytes its central
 * recorded for each address, so devices are added and linked before the request runs.
 */
#include "gui/battery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/ble/device_protocol.hpp"
#include "tests/support/hub_fixture.hpp"

namespace talviq {
namespace {

struct Sample {
  int raw;
  const char* level;
  int percent;
  // GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it
  // the output would be the bytes of the struct, pointer included.
  friend void PrintTo(const Sample& s, std::ostream* os) { *os << "raw " << s.raw; }
};

class RawToBattery : public testing::TestWithParam<Sample> {};

// The low samples rise two percent per raw step above 64: 70 gives (70 - 64) * 2 = 12 and 83 gives
// 38, while 64 and below stay at 0.
TEST_P(RawToBattery, GivesLevelAndEstimatedPercent) {
  const Sample s = GetParam();
  EXPECT_EQ(_raw_to_battery(s.raw), (BatteryReading{s.raw, s.level, s.percent})) << s.raw;
}

// The table of samples, with each threshold from both sides.
INSTANTIATE_TEST_SUITE_P(
    Samples, RawToBattery,
    testing::Values(Sample{0, "low", 0}, Sample{30, "low", 0}, Sample{64, "low", 0},
                    Sample{65, "low", 2}, Sample{70, "low", 12}, Sample{83, "low", 38},
                    Sample{84, "medium", 40}, Sample{100, "medium", 58}, Sample{109, "medium", 68},
                    Sample{110, "high", 70}, Sample{120, "high", 80}, Sample{133, "high", 93},
                    Sample{134, "full", 95}, Sample{200, "full", 97}, Sample{255, "full", 100}));

TEST(BatteryReport, TakesDeviceBatteryEventsWithIntegerMembersOnly) {
  const auto report = battery_report(Json::parse(
      R"({"event": "device_battery", "number": 3, "raw_level": 83, "raw": [33, 0, 83, 1]})"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->first, 3);
  EXPECT_EQ(report->second, (BatteryReading{83, "low", 38}));

  // A whole value is not enough: 3.0 parses as floating point and is refused like 83.5, and true
  // does not count as 1.
  for (const char* other : {
           R"({"event": "device_touch", "number": 3, "raw_level": 83})",
           R"({"event": "device_battery", "number": 3.0, "raw_level": 83})",
           R"({"event": "device_battery", "number": "3", "raw_level": 83})",
           R"({"event": "device_battery", "number": 3, "raw_level": 83.5})",
           R"({"event": "device_battery", "number": 3, "raw_level": true})",
           R"({"event": "device_battery", "raw_level": 83})",
           R"({"event": "device_battery", "number": 3})",
           R"(["device_battery"])",
       }) {
    EXPECT_FALSE(battery_report(Json::parse(other))) << other;
  }
}

class BatteryRequest : public test::HubFixture {};

// Every registered device is asked in registry order, a dropped link too (its write sends
// nothing), and an empty registry asks nobody.
TEST_F(BatteryRequest, AsksEveryRegisteredDeviceOneAfterTheOther) {
  run(request_battery_levels(hub));
  add("AA:00:00:00:00:03", "$vyra-3");
  add("AA:00:00:00:00:01", "$vyra-1");
  add("AA:00:00:00:00:02", "$vyra-2");
  link({"AA:00:00:00:00:03", "AA:00:00:00:00:01", "AA:00:00:00:00:02"});
  central->drop_links("AA:00:00:00:00:01");
  // The link must be seen down before the next request, or device 1 could still receive the bytes.
  run_until([&] { return !central->is_connected("AA:00:00:00:00:01"); });

  run(request_battery_levels(hub));
  EXPECT_THAT(central->writes("AA:00:00:00:00:03"), testing::ElementsAre(BATTERY_REQ_BYTES));
  EXPECT_THAT(central->writes("AA:00:00:00:00:02"), testing::ElementsAre(BATTERY_REQ_BYTES));
  EXPECT_TRUE(central->writes("AA:00:00:00:00:01").empty());
  EXPECT_THAT(log.str(), testing::Not(testing::HasSubstr("battery_request #")));
}

}  // namespace
}  // namespace talviq
