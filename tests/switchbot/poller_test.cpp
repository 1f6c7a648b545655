/*
 * Drives the poller through scripted answers and checks its record, its motion events, its pauses
 * and its log lines. The fixture replaces the poller's clock: pause() holds the polling task at a
 * gate, and polls() opens that gate until the wanted number of polls is done. Everything runs on
 * the fixture's io_context, which moves on only inside run_task and run_until, so a test can look
 * at the state between polls without a race. Answers must be queued before the poll that takes
 * them; once the queue is empty, polls get an empty object, which is a success without motion.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <sstream>

#include "switchbot/switchbot_poller.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/scripted_switchbot.hpp"
#include "tests/support/temp_dir.hpp"
#include "user_config/user_config.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Polls advance one at a time: each pause is recorded and waits until the test lets it end.
class Poller : public testing::Test {
 protected:
  // Points the configuration folder at the test's own directory before any settings are saved. The
  // poller is configured but not started, and with no interval given it uses 2.0 s, on which the
  // expected pauses rest.
  Poller() {
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    poller.attach_broadcast([this](Json e) -> asio::awaitable<void> {
      events.push_back(to_wire(e, TextMode::as_is));
      co_return;
    });
    poller.configure("tok", "sec", "D1", true);
  }
  // Runs the loop until the poller has stopped, while the gate and the lists that its callbacks
  // use still exist.
  ~Poller() override { test::run_task(context, poller.stop()); }

  // Stands in for the poller's sleep: notes the length asked for, then waits until a release is
  // there to be used up. A release made beforehand lets it through without waiting.
  asio::awaitable<void> pause(std::chrono::duration<double> seconds) {
    pauses.push_back(seconds.count());
    while (released == 0) {
      waiting = true;
      // The gate's time is never reached, so the wait ends by cancellation; as_tuple hands that
      // over as a value instead of an exception.
      const auto [ec] = co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      waiting = false;
      // Woken without a release, the wait was cancelled from outside, as by stop(); the exception
      // passes that on to the polling task.
      if (released == 0) throw boost::system::system_error(asio::error::operation_aborted);
    }
    --released;
  }

  // The count tells a release from a stop, since both end the wait by cancelling it.
  void release_one() {
    ++released;
    gate.cancel();
  }

  // Lets the poller make `count` more polls; returns while it waits in the pause after the
  // last of them (or once it has ended).
  void polls(int count) {
    // A poll that leaves the poller running is followed by one pause, so pauses count polls. After
    // one earlier pause, polls(2) aims at three.
    const std::size_t target = pauses.size() + count;
    if (!poller.is_running()) {
      ASSERT_TRUE(test::run_task(context, poller.start()));
    } else {
      release_one();
    }
    for (;;) {
      // After release_one(), waiting stays true until the task resumes. Without the check of
      // released, the loop would take the old pause for a new one and release twice.
      test::run_until(context, [&] { return (waiting && released == 0) || !poller.is_running(); });
      // A poller that has ended adds no more pauses, so the target alone could leave this loop
      // running forever.
      if (!poller.is_running() || pauses.size() >= target) return;
      release_one();
    }
  }

  std::string read_config_file() {
    std::ifstream in(user_config::config_path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir config_home;
  test::LogCapture log;
  asio::io_context context;
  asio::steady_timer gate{context, asio::steady_timer::time_point::max()};
  int released = 0;
  bool waiting = false;
  std::vector<double> pauses;
  // Goes up by one before each reading, so the first poll is stamped 1700000001 and, with one
  // reading per successful poll, the fourth 1700000004.
  std::int64_t now = 1700000000;
  std::shared_ptr<test::ScriptedSwitchBot> api = std::make_shared<test::ScriptedSwitchBot>();
  // Declared after the context, gate and api, so it is destroyed before them.
  SwitchBotPoller poller{
      context.get_executor(), api,
      PollerClock{[this](auto d) { return pause(d); }, [this] { return ++now; }}};
  std::vector<std::string> events;
};

TEST_F(Poller, AnnouncesEachRisingEdgeOfMotion) {
  api->answer(Json::parse(R"({"deviceName": "廊下", "moveDetected": true, "battery": 90})"));
  api->answer(Json::parse(R"({"moveDetected": true, "deviceType": "Motion Sensor"})"));
  api->answer(Json::parse(R"({"moveDetected": false})"));
  // The text "false" counts as motion, even beside a detected of false. After the third poll's
  // real false, this makes a second rising edge.
  api->answer(Json::parse(R"({"detected": false, "moveDetected": "false"})"));
  polls(4);
  EXPECT_THAT(
      events,
      ElementsAre("{\"event\": \"switchbot_motion\", \"detected\": true, \"ts\": 1700000001, "
                  "\"device_id\": \"D1\", \"device_name\": \"廊下\"}",
                  "{\"event\": \"switchbot_motion\", \"detected\": true, \"ts\": 1700000004, "
                  "\"device_id\": \"D1\", \"device_name\": \"廊下\"}"));
  const MotionState state = poller.snapshot();
  EXPECT_TRUE(state.detected);
  EXPECT_EQ(state.last_motion_rising_ts, 1700000004);
  EXPECT_EQ(state.last_poll_ts, 1700000004);
  // The name from the first body is kept, while battery, type, keys and raw value follow the
  // latest body: the 90 of poll one is null again.
  EXPECT_EQ(
      to_wire(state.to_json(), TextMode::as_is),
      "{\"detected\": true, \"last_motion_ts\": 1700000004, \"last_motion_rising_ts\": "
      "1700000004, \"last_poll_ts\": 1700000004, \"last_error\": null, \"device_id\": \"D1\", "
      "\"device_name\": \"廊下\", \"battery\": null, \"enabled\": true, \"last_body_keys\": "
      "[\"detected\", \"moveDetected\"], \"device_type\": null, \"move_detected_raw\": \"false\"}");
}

TEST_F(Poller, SecondMotionPollMovesTheMotionTimeButNotTheRisingTime) {
  api->answer(Json::parse(R"({"moveDetected": true})"));
  api->answer(Json::parse(R"({"moveDetected": true})"));
  polls(2);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(poller.snapshot().last_motion_ts, 1700000002);
  EXPECT_EQ(poller.snapshot().last_motion_rising_ts, 1700000001);
}

TEST_F(Poller, AFailedPollKeepsTheStateAndGrowsThePause) {
  api->answer(Json::parse(R"({"moveDetected": true, "deviceName": "Hall"})"));
  api->fail("SwitchBot API request timed out after 8.0 s");
  api->fail_http(500, "Internal Server Error");
  api->fail_http(403, "Forbidden");
  api->answer(Json::parse(R"({"moveDetected": true})"));
  api->answer(Json::object());
  polls(6);
  // The pause is the interval times one plus the failures in a row: 2, then 4, 6 and 8, and a
  // success brings it back to 2. A 500 or 403 only lengthens it; polling goes on.
  EXPECT_THAT(pauses, ElementsAre(2.0, 4.0, 6.0, 8.0, 2.0, 2.0));
  EXPECT_EQ(events.size(), 1u);  // the failures left detected true
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] [switchbot] err: SwitchBot API request timed out"));
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] [switchbot] HTTP 403: Forbidden"));
  const MotionState state = poller.snapshot();
  EXPECT_FALSE(state.detected);
  EXPECT_FALSE(state.last_error);
  EXPECT_EQ(state.device_name, "Hall");  // kept by a body without a name
  EXPECT_EQ(state.last_body_keys, std::vector<std::string>{});
}

TEST_F(Poller, PausesStopGrowingAtTenIntervals) {
  for (int i = 0; i < 11; ++i)
    api->fail("down");
  polls(11);
  // The ninth failure reaches 2 × 10 = 20 s, and the next two stay there.
  EXPECT_THAT(pauses, ElementsAre(4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 20));
  EXPECT_EQ(poller.snapshot().last_error, "down");
}

// A huge interval would wrap round to no pause at all in a timer: it is an hour at most, and
// the back-off stretches that.
TEST_F(Poller, PausesOfHugeIntervalsAreAnHourAndItsBackOff) {
  for (const double interval : {1e10, 5e9, 1e308}) {
    pauses.clear();
    poller.configure("tok", "sec", "D1", true, interval);
    api->fail("down");
    api->answer(Json::object());
    polls(2);
    // One failure doubles the capped interval, 2 × 3600 = 7200, and the success after it returns
    // to 3600.
    EXPECT_THAT(pauses, ElementsAre(7200, 3600)) << interval;
    // The next round must begin with a stopped poller, so that polls() starts it afresh and its
    // pauses count from the cleared list.
    test::run_task(context, poller.stop());
  }
}

TEST(PollerClockDefault, AHugeIntervalIsNoFloodOfRequests) {
  asio::io_context context;
  const auto api = std::make_shared<test::ScriptedSwitchBot>();
  SwitchBotPoller poller(context.get_executor(), api);  // real timers
  int expected_calls = 0;
  for (const double interval : {1e10, 1e308}) {
    poller.configure("tok", "sec", "D1", true, interval);
    EXPECT_TRUE(test::run_task(context, poller.start()));
    context.run_for(std::chrono::milliseconds(50));
    // One request per start within the 50 ms; a pause that wrapped to nothing would send many
    // more.
    EXPECT_EQ(api->status_calls, ++expected_calls) << interval;
    test::run_task(context, poller.stop());
  }
}

TEST_F(Poller, OverlappingRestartsBothFinish) {
  EXPECT_TRUE(test::run_task(context, poller.start()));
  test::run_until(context, [&] { return api->status_calls == 1; });
  // Two saves at once, as from two clients: the first stop must not wait for the task that
  // the second one starts.
  int finished = 0;
  // A named local, because the coroutines reach their captures through the closure, which must
  // outlive them both.
  const auto restart = [&]() -> asio::awaitable<void> {
    co_await poller.restart();
    ++finished;
  };
  asio::co_spawn(context, restart(), asio::detached);
  asio::co_spawn(context, restart(), asio::detached);
  test::run_until(context, [&] { return finished == 2; });
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(poller.is_running());
}

TEST_F(Poller, RefusedCredentialsSwitchPollingOffButNotTheSettingsFile) {
  user_config::update_switchbot("tok", "sec", "D1", true);
  const std::string saved_config = read_config_file();
  api->fail_http(401, "Unauthorized");
  // Returns although no pause comes, because the 401 ends the poller.
  polls(1);
  EXPECT_FALSE(poller.is_running());
  EXPECT_TRUE(pauses.empty());  // no pause after the 401
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] [switchbot] HTTP 401: Unauthorized"));
  EXPECT_THAT(log.str(), HasSubstr("[ERROR] [switchbot] auth failed — fix token/secret"));
  EXPECT_FALSE(poller.settings().enabled);
  EXPECT_FALSE(poller.snapshot().enabled);
  EXPECT_EQ(poller.snapshot().last_error, "HTTP 401: Unauthorized");
  EXPECT_EQ(read_config_file(), saved_config);
  // The refusal cleared enabled, so a start is turned down until the settings are given again.
  EXPECT_FALSE(test::run_task(context, poller.start()));
}

TEST_F(Poller, NumbersSuccessfulPollsInItsLogLine) {
  api->answer(Json::parse(R"({"moveDetected": "yes", "deviceType": "Motion Sensor", "b": 1})"));
  api->fail("x");
  // The second poll fails, so the tenth success is the eleventh poll.
  polls(11);  // successes 1..10
  const std::string text = log.str();
  EXPECT_THAT(text,
              HasSubstr("[INFO] [switchbot] poll#1 device=D1 type=Motion Sensor "
                        "moveDetected=\"yes\" keys=[\"moveDetected\", \"deviceType\", \"b\"]"));
  EXPECT_THAT(text, HasSubstr("[switchbot] poll#10 device=D1 type=? moveDetected=null keys=[]"));
  EXPECT_THAT(text, Not(HasSubstr("poll#2 ")));
  EXPECT_THAT(text, Not(HasSubstr("poll#11")));

  api->answer(Json::object());
  test::run_task(context, poller.restart());  // numbering starts again
  // Searches past the earlier text, which already holds a poll#1 line of its own.
  test::run_until(context,
                  [&] { return log.str().find("poll#1 ", text.size()) != std::string::npos; });
}

TEST_F(Poller, RestartCarriesTheRecordOver) {
  api->answer(Json::parse(R"({"moveDetected": true})"));
  polls(1);
  api->answer(Json::parse(R"({"moveDetected": true})"));
  EXPECT_TRUE(test::run_task(context, poller.restart()));
  // status_calls goes up when the request is sent; waiting for the pause as well makes sure the
  // answer has been handled.
  test::run_until(context, [&] { return api->status_calls == 2 && waiting; });
  EXPECT_EQ(events.size(), 1u);  // detected carried over: no new rising edge
}

TEST_F(Poller, StartAndStopSayWhatTheyDo) {
  // The blank id is trimmed to nothing, which leaves the configuration incomplete.
  poller.configure("tok", "sec", " ", true);
  EXPECT_FALSE(test::run_task(context, poller.start()));
  EXPECT_THAT(log.str(),
              HasSubstr("[INFO] [switchbot] start skipped — config incomplete or disabled"));
  test::run_task(context, poller.stop());
  EXPECT_THAT(log.str(), HasSubstr("[INFO] [switchbot] poller stopped"));

  poller.configure("tok", "sec", "D1", true, 0.5);
  EXPECT_TRUE(test::run_task(context, poller.start()));
  EXPECT_THAT(log.str(), HasSubstr("[INFO] [switchbot] poller started (device=D1, interval=1.0s)"));
  const auto lines = log.str().size();
  EXPECT_TRUE(test::run_task(context, poller.start()));
  EXPECT_EQ(log.str().size(), lines);  // already running: no second task, no line
}

// A device id saved by a page reaches the log clipped.
TEST_F(Poller, AHugeDeviceIdReachesTheLogClipped) {
  poller.configure("tok", "sec", std::string(1 << 20, 'D'), true);
  EXPECT_TRUE(test::run_task(context, poller.start()));
  // 1 << 20 is 1048576, the full size that the log gives in place of the cut text.
  EXPECT_THAT(log.str(), HasSubstr("… (1048576 bytes), interval="));
  EXPECT_LT(log.str().size(), 4096u);
}

TEST_F(Poller, StopEndsAHangingRequestAtOnce) {
  api->hang();
  EXPECT_TRUE(test::run_task(context, poller.start()));
  // Makes sure the request is out before the stop, so that the stop has to cancel it.
  test::run_until(context, [&] { return api->status_calls == 1; });
  test::run_task(context, poller.stop());
  EXPECT_FALSE(poller.is_running());
  // The cancelled request is not handled as a failed poll, which would have led to a pause.
  EXPECT_TRUE(pauses.empty());
}

}  // namespace
}  // namespace talviq
