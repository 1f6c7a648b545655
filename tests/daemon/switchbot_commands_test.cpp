/*
 * Sends switchbot commands to a hub as a client would, and compares the replies, the stored
 * configuration, the state of the poller and the calls that reached a scripted API. Saving first
 * writes the settings and then reconfigures the poller, discovery makes one API call with
 * credentials from the message or the poller, and the status command reports the poller's record.
 * The poll pause is replaced by one that never ends, so a started poller stays running until it is
 * stopped.
 */
#include <fstream>

#include "tests/support/hub_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_switchbot.hpp"
#include "user_config/user_config.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using testing::ElementsAre;
using testing::HasSubstr;

class SwitchbotCommands : public testing::Test {
 protected:
  SwitchbotCommands() { ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1); }
  // Polling is ended on the loop while the hub, the context and the scripted API still exist. A
  // poller in its endless pause would not finish by itself.
  ~SwitchbotCommands() override { test::run_task(context, hub.switchbot.stop()); }

  std::vector<std::string> exchange(std::vector<std::string> messages,
                                    bool expect_failure = false) {
    return test::exchange(context, hub, std::move(messages), expect_failure);
  }

  // A poll pause that never ends by itself: the poller stays running between polls.
  static asio::awaitable<void> forever(std::chrono::duration<double>) {
    // A timer set to the largest time point does not expire, so only a cancellation ends the wait.
    // The requested duration is ignored.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  }

  test::TempDir config_home;
  test::LogCapture log;
  asio::io_context context;
  std::shared_ptr<test::ScriptedSwitchBot> api = std::make_shared<test::ScriptedSwitchBot>();
  // Declared last and so destroyed first, before the context and the API it was built with.
  BleManager hub{context.get_executor(), std::make_shared<SimulatedCentral>(context.get_executor()),
                 test::short_timings(), api, PollerClock{&forever, {}}};
};

TEST_F(SwitchbotCommands, SaveConfigStoresTrimmedSettingsAndRestartsPolling) {
  EXPECT_THAT(exchange({R"({"cmd": "switchbot_save_config", "token": " tok ", "secret": "sec",)"
                        R"( "device_id": "D1\u3000", "enabled": true})"}),
              ElementsAre(R"({"event": "switchbot_config_saved", "running": true, "ok": true})"));
  const Json stored = user_config::load()["switchbot"];
  EXPECT_EQ(stored["token"], "tok");
  EXPECT_EQ(stored["device_id"], "D1");
  EXPECT_EQ(stored["enabled"], true);
  const std::string text = log.str();
  EXPECT_LT(text.find("[INFO] [switchbot] poller stopped"),
            text.find("[INFO] [switchbot] poller started (device=D1, interval=2.0s)"));
  EXPECT_TRUE(hub.switchbot.is_running());
}

TEST_F(SwitchbotCommands, SaveConfigReadsEnabledByTheTruthRule) {
  // Writes an interval of 5.0 to the configuration without telling the poller. Saving through the
  // command must then keep 5.0 on disk, while the poller goes on with 2.0.
  user_config::update_switchbot("t", "s", "d", true, 5.0);
  // The message has no "enabled" field, and a missing one counts as true. The explicit null
  // further down counts as false.
  EXPECT_THAT(
      exchange(
          {R"({"cmd": "switchbot_save_config", "token": "t", "secret": "s", "device_id": "d"})"}),
      ElementsAre(HasSubstr(R"("running": true, "ok": true)")));
  EXPECT_EQ(hub.switchbot.settings().poll_interval, 2.0);  // until the next start of the daemon
  EXPECT_EQ(user_config::load()["switchbot"]["poll_interval_sec"], 5.0);

  EXPECT_THAT(exchange({R"({"cmd": "switchbot_save_config", "token": "t", "secret": "s",)"
                        R"( "device_id": "d", "enabled": null})"}),
              ElementsAre(R"({"event": "switchbot_config_saved", "running": false, "ok": true})"));
  EXPECT_EQ(user_config::load()["switchbot"]["enabled"], false);
  EXPECT_FALSE(hub.switchbot.is_running());

  // The 1 counts as true, but the message gives no device_id, so the poller does not run and the
  // reply says ok: false.
  EXPECT_THAT(
      exchange({R"({"cmd": "switchbot_save_config", "token": "t", "secret": "s", "enabled": 1})"}),
      ElementsAre(R"({"event": "switchbot_config_saved", "running": false, "ok": false})"));
}

TEST_F(SwitchbotCommands, SaveConfigThatCannotBeUsedOrStoredEndsTheConnection) {
  // A token that is a number ends the connection without a reply, and this happens before anything
  // is written.
  EXPECT_TRUE(exchange({R"({"cmd": "switchbot_save_config", "token": 5})"}, true).empty());
  EXPECT_FALSE(std::filesystem::exists(user_config::config_path()));

  std::ofstream(config_home.path() / "blocker") << "";
  ::setenv("XDG_CONFIG_HOME", (config_home.path() / "blocker").c_str(), 1);
  // The ping after the failed save gets no reply either, which shows that the connection ended at
  // the first message.
  EXPECT_TRUE(exchange({R"({"cmd": "switchbot_save_config", "token": "t", "secret": "s",)"
                        R"( "device_id": "d"})",
                        R"({"cmd": "ping"})"},
                       true)
                  .empty());
  EXPECT_FALSE(hub.switchbot.is_running());
  // Storing comes before the poller is reconfigured, so a failed write leaves the old settings in
  // force.
  EXPECT_EQ(hub.switchbot.settings().token, "");  // the poller was not touched
}

TEST_F(SwitchbotCommands, DiscoverTakesCredentialsFromTheMessageOrThePoller) {
  EXPECT_THAT(
      exchange({R"({"cmd": "switchbot_discover"})"}),
      ElementsAre(
          R"({"event": "switchbot_devices", "ok": false, "error": "token/secret missing"})"));
  // Missing credentials are noticed before the API is called.
  EXPECT_EQ(api->list_calls, 0);

  hub.switchbot.configure("ptok", "psec", "", false);
  // The scripted outcomes are used up in this order, one for each call that reaches the API.
  api->answer(
      Json::parse(R"([{"deviceId": "D1", "deviceName": "廊下", "deviceType": "Motion Sensor"}])"));
  api->fail("SwitchBot API reply is not JSON: 廊");
  api->fail_http(401, "Unauthorized");
  // Four commands but three API calls. The first joins its own token with the poller's secret. The
  // blank secret of the second is not empty, so it replaces the poller's and is then trimmed to
  // nothing, which is refused. The empty secret of the third falls back to the poller's, as the
  // absent one in the fourth does. Device names go out as they are, whereas an error text has its
  // non-ASCII characters escaped.
  EXPECT_THAT(
      exchange({R"({"cmd": "switchbot_discover", "token": "mtok"})",
                R"({"cmd": "switchbot_discover", "secret": "  "})",
                R"({"cmd": "switchbot_discover", "secret": ""})",
                R"({"cmd": "switchbot_discover"})"}),
      ElementsAre(
          "{\"event\": \"switchbot_devices\", \"ok\": true, \"devices\": [{\"deviceId\": "
          "\"D1\", \"deviceName\": \"廊下\", \"deviceType\": \"Motion Sensor\"}]}",
          R"({"event": "switchbot_devices", "ok": false, "error": "token/secret missing"})",
          R"({"event": "switchbot_devices", "ok": false, "error": "SwitchBot API reply is not JSON: \u5eca"})",
          R"({"event": "switchbot_devices", "ok": false, "error": "HTTP 401: Unauthorized"})"));
  EXPECT_THAT(api->credentials, ElementsAre("mtok/psec", "ptok/psec", "ptok/psec"));
  EXPECT_FALSE(hub.switchbot.is_running());
}

TEST_F(SwitchbotCommands, StatusRepliesWithTheRecord) {
  // Configured but never polled, so the times are 0 and the name and battery are null, while the
  // device id already shows, unescaped.
  hub.switchbot.configure("t", "s", "センサー", true);
  EXPECT_THAT(
      exchange({R"({"cmd": "switchbot_status"})"}),
      ElementsAre("{\"event\": \"switchbot_status\", \"state\": {\"detected\": false, "
                  "\"last_motion_ts\": 0, \"last_motion_rising_ts\": 0, \"last_poll_ts\": 0, "
                  "\"last_error\": null, \"device_id\": \"センサー\", \"device_name\": null, "
                  "\"battery\": null, \"enabled\": true}}"));
}

}  // namespace
}  // namespace talviq
