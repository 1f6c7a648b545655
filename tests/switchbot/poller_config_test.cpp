/*
 * Checks how settings reach the poller, either directly through configure or from a parsed
 * configuration section, by reading back its settings and its snapshot. No poller is started and
 * the context never runs, so the scripted API is not called.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>

#include "switchbot/switchbot_poller.hpp"
#include "tests/support/scripted_switchbot.hpp"

namespace talviq {
namespace {

boost::asio::io_context context;

SwitchBotPoller make_poller() {
  return SwitchBotPoller(context.get_executor(), std::make_shared<test::ScriptedSwitchBot>());
}

TEST(PollerConfigure, TrimsSettingsAndSetsTheRecord) {
  SwitchBotPoller poller = make_poller();
  // The bytes e3 80 80 are the UTF-8 ideographic space, so trimming has to go beyond ASCII blanks.
  // An id made only of blanks ends up empty in the settings and absent in the snapshot.
  poller.configure("\xe3\x80\x80tok ", " sec\n", " \xe3\x80\x80 ", true);
  const PollerSettings s = poller.settings();
  EXPECT_EQ(s.token, "tok");
  EXPECT_EQ(s.secret, "sec");
  EXPECT_EQ(s.device_id, "");
  EXPECT_TRUE(s.enabled);
  const MotionState state = poller.snapshot();
  EXPECT_TRUE(state.enabled);
  EXPECT_FALSE(state.device_id.has_value());

  poller.configure("t", "s", " D1 ", false);
  EXPECT_EQ(poller.snapshot().device_id, "D1");
  EXPECT_FALSE(poller.snapshot().enabled);
}

TEST(PollerConfigure, AppliesTheIntervalRules) {
  // A missing, zero, NaN or infinite interval gives the default of 2.0; other values are raised to
  // at least 1.0, so 0.5 and -3.0 both become 1.0, and 1e10 shows no upper cap.
  const std::pair<std::optional<double>, double> cases[] = {
      {std::nullopt, 2.0}, {0.0, 2.0},
      {0.5, 1.0},          {-3.0, 1.0},
      {1.0, 1.0},          {5.0, 5.0},
      {std::nan(""), 2.0}, {std::numeric_limits<double>::infinity(), 2.0},
      {1e10, 1e10}};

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

  // A null section resets to the defaults: the token "a" and the interval 5.0 from before do not
  // linger.
  configure_from_config(poller, Json::parse(R"({"switchbot": null})"));
  s = poller.settings();
  EXPECT_EQ(s.token, "");
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.poll_interval, 2.0);

  configure_from_config(poller, Json::parse(R"({"switchbot": {"enabled": 0, "token": null}})"));
  EXPECT_FALSE(poller.settings().enabled);
}

TEST(PollerConfigure, RefusesASectionItCannotUse) {
  SwitchBotPoller poller = make_poller();
  for (const char* bad :
       {R"({"switchbot": [1]})", R"({"switchbot": "x"})", R"({"switchbot": {"token": 5}})",
        R"({"switchbot": {"poll_interval_sec": "soon"}})"}) {
    EXPECT_THROW(configure_from_config(poller, Json::parse(bad)), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace talviq
