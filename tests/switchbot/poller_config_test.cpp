/*
 * Checks how the poller turns the settings it is given into the ones it keeps, without making a
 * single poll: the shared io_context lends its executor but is not run here. Settings go in
 * through configure() or, from parsed JSON, through configure_from_config(). The results are read
 * back through settings() and snapshot(), and the warnings through a LogCapture made before the
 * call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>

#include "switchbot/switchbot_poller.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_switchbot.hpp"

namespace talviq {
namespace {

// At namespace scope, so that it outlives the pollers built on its executor.
boost::asio::io_context context;

// The returned object is built straight in the caller's variable, so the poller needs no copy or
// move constructor.
SwitchBotPoller make_poller() {
  return SwitchBotPoller(context.get_executor(), std::make_shared<test::ScriptedSwitchBot>());
}

TEST(PollerConfigure, TrimsSettingsAndSetsTheRecord) {
  SwitchBotPoller poller = make_poller();
  // The three-byte sequence is trimmed like the ASCII space and newline, so a device id made of
  // blanks alone ends up empty.
  poller.configure("\xe3\x80\x80tok ", " sec\n", " \xe3\x80\x80 ", true);
  const PollerSettings s = poller.settings();
  EXPECT_EQ(s.token, "tok");
  EXPECT_EQ(s.secret, "sec");
  EXPECT_EQ(s.device_id, "");
  EXPECT_TRUE(s.enabled);
  const MotionState state = poller.snapshot();
  EXPECT_TRUE(state.enabled);
  // An empty id is "" in the settings but no value in the record.
  EXPECT_FALSE(state.device_id.has_value());

  poller.configure("t", "s", " D1 ", false);
  EXPECT_EQ(poller.snapshot().device_id, "D1");
  EXPECT_FALSE(poller.snapshot().enabled);
}

TEST(PollerConfigure, AppliesTheIntervalRules) {
  // Pairs of given and kept interval. Missing, zero, NaN and infinity mean the default of 2.0;
  // other values are held between 1.0 and 3600.0. So -3.0 is raised to 1.0, while 0.0 counts as
  // not set, and 1e10 is cut to 3600.0, while infinity falls back to 2.0.
  const std::pair<std::optional<double>, double> cases[] = {
      {std::nullopt, 2.0}, {0.0, 2.0},
      {0.5, 1.0},          {-3.0, 1.0},
      {1.0, 1.0},          {5.0, 5.0},
      {std::nan(""), 2.0}, {std::numeric_limits<double>::infinity(), 2.0},
      {3600.0, 3600.0},    {1e10, 3600.0}};

  for (const auto& [given, expected] : cases) {
    SwitchBotPoller poller = make_poller();
    poller.configure("t", "s", "d", true, given);
    EXPECT_EQ(poller.settings().poll_interval, expected) << given.value_or(-99);
  }
}

TEST(PollerConfigure, ReadsTheConfigurationSection) {
  SwitchBotPoller poller = make_poller();
  configure_from_config(
      poller, Json::parse(R"({"switchbot": {"token": " a ", "secret": "b", "device_id": "c",)"
                          R"( "enabled": "yes", "poll_interval_sec": 5}})"));
  PollerSettings s = poller.settings();
  EXPECT_EQ(s.token, "a");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.poll_interval, 5.0);

  // A null section resets what the previous call set: token "a" becomes empty and the interval
  // goes from 5.0 back to 2.0.
  configure_from_config(poller, Json::parse(R"({"switchbot": null})"));
  s = poller.settings();
  EXPECT_EQ(s.token, "");
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.poll_interval, 2.0);

  configure_from_config(poller, Json::parse(R"({"switchbot": {"enabled": 0, "token": null}})"));
  EXPECT_FALSE(poller.settings().enabled);
}

// A setting of the wrong kind costs the motion sensor only: it is named in a warning, without
// its value (it may be a credential), and left at its default.
TEST(PollerConfigure, TakesSettingsOfTheWrongKindAsDefaultsWithAWarning) {
  struct Case {
    const char* stored;
    const char* warning;
  };
  const Case cases[] = {
      {R"({"switchbot": [1]})", R"("switchbot" is a list, not an object)"},
      {R"({"switchbot": "x"})", R"("switchbot" is a text, not an object)"},
      {R"({"switchbot": {"token": 5, "secret": "s3cr3t"}})", "token is a number, not a text"},
      {R"({"switchbot": {"secret": {"s3cr3t": 1}}})", "secret is an object, not a text"},
      {R"({"switchbot": {"poll_interval_sec": "soon"}})",
       "poll_interval_sec is a text that is no number, not a number; polling every 2.0 s"},
      {R"({"switchbot": {"poll_interval_sec": true}})",
       "poll_interval_sec is a boolean, not a number; polling every 2.0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const test::LogCapture log;
    SwitchBotPoller poller = make_poller();
    configure_from_config(poller, Json::parse(c.stored));
    EXPECT_THAT(log.str(),
                testing::HasSubstr(std::string("[WARNING] [switchbot] settings: ") + c.warning));
    // The cases hold this text once as a value and once as a key inside a wrongly typed secret;
    // neither may reach the log.
    EXPECT_THAT(log.str(), testing::Not(testing::HasSubstr("s3cr3t")));
    EXPECT_EQ(poller.settings().poll_interval, 2.0);
    EXPECT_EQ(poller.settings().token, "");
  }
}

// An interval past an hour, as 1e308 or a 23-digit integer, is cut to an hour with a warning
// that names it: the poller would otherwise poll once and then never again.
TEST(PollerConfigure, CutsIntervalsPastAnHourToAnHour) {
  for (const char* stored : {R"({"switchbot": {"poll_interval_sec": 1e308}})",
                             R"({"switchbot": {"poll_interval_sec": 12345678901234567890123}})"}) {
    SCOPED_TRACE(stored);
    const test::LogCapture log;
    SwitchBotPoller poller = make_poller();
    // Both numbers are finite as doubles, so they are cut to an hour instead of taking the default
    // as infinity does.
    configure_from_config(poller, *try_parse_json(stored));
    EXPECT_EQ(poller.settings().poll_interval, 3600.0);
    // The pattern leaves the number's notation open, so plain digits and an exponent form both
    // match.
    EXPECT_THAT(log.str(), testing::ContainsRegex(
                               R"(\[WARNING\] \[switchbot\] poll interval of [0-9.e+]+ s is over )"
                               R"(an hour; polling every 3600\.0 s)"));
  }
}

}  // namespace
}  // namespace talviq
