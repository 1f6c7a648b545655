// The motion poller with the real cloud client against a cloud API that misbehaves: each
// fault is one failed poll with a clear error, and the next good answer is polled as usual.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "switchbot/switchbot_client.hpp"
#include "switchbot/switchbot_poller.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/switchbot/fake_switchbot_api.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeSwitchBotApi;
using testing::HasSubstr;

constexpr const char* kStatusPath = "/v1.1/devices/S1/status";
constexpr std::size_t kMiB = 1024 * 1024;

struct CloudFault {
  const char* name;
  Json reply;          // the fake's one-shot answer to the faulty poll
  const char* error;   // in last_error and the log's warning
  bool hangs = false;  // the answer never comes in time
  friend void PrintTo(const CloudFault& c, std::ostream* os) { *os << c.name; }
};

class CloudFaults : public testing::TestWithParam<CloudFault> {
 protected:
  CloudFaults() {
    // The request time-out is the one timing here that is not injected: short, yet far above
    // a local TLS exchange on a loaded machine.
    poller.configure("tok", "sec", "S1", true, 1.0);
    poller.attach_broadcast([this](Json event) -> asio::awaitable<void> {
      events.push_back(to_wire(event, TextMode::as_is));
      co_return;
    });
  }
  ~CloudFaults() override { test::run_task(context, poller.stop()); }

  // The pauses after the first two polls end at once; the third holds until stop.
  asio::awaitable<void> pause(std::chrono::duration<double> seconds) {
    pauses.push_back(seconds.count());
    if (pauses.size() <= 2) co_return;
    asio::steady_timer forever(context, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }

  // Counts turns of the loop while the faulty poll is out: a request never holds the loop.
  asio::awaitable<void> tick_until_the_first_pause() {
    asio::steady_timer tick(context);
    while (pauses.empty()) {
      ++ticks;
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  FakeSwitchBotApi fake{"tok", "sec"};
  asio::io_context context;
  std::shared_ptr<SwitchBotClient> client = std::make_shared<SwitchBotClient>(
      SwitchBotClientOptions{fake.api_base(), FakeSwitchBotApi::ca_file(), 1500ms});
  SwitchBotPoller poller{context.get_executor(), client,
                         PollerClock{[this](auto d) { return pause(d); }, [] { return 1000; }}};
  std::vector<double> pauses;
  std::vector<std::string> events;
  int ticks = 0;
};

TEST_P(CloudFaults, FailOnePollClearlyAndPollingGoesOn) {
  const CloudFault& c = GetParam();
  Json fault = c.reply;
  fault["action"] = "queue";
  fault["path"] = kStatusPath;
  fake.control(fault);
  fake.control({{"action", "set"},
                {"path", kStatusPath},
                {"json", {{"body", {{"deviceName", "Hall"}, {"moveDetected", true}}}}}});
  const test::LogCapture log;

  asio::co_spawn(context, tick_until_the_first_pause(), asio::detached);
  ASSERT_TRUE(test::run_task(context, poller.start()));
  test::run_until(
      context, [&] { return !pauses.empty(); }, 20s);
  ASSERT_EQ(pauses.size(), 1u);
  const MotionState failed = poller.snapshot();
  ASSERT_TRUE(failed.last_error);
  EXPECT_THAT(*failed.last_error, HasSubstr(c.error));
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] [switchbot] err: " + *failed.last_error));
  EXPECT_EQ(failed.last_poll_ts, 0);
  EXPECT_EQ(pauses[0], 2.0);  // one failure: twice the interval
  if (c.hangs) {
    EXPECT_GT(ticks, 1);
  }

  test::run_until(
      context, [&] { return pauses.size() == 2; }, 20s);
  EXPECT_TRUE(poller.is_running());
  const MotionState recovered = poller.snapshot();
  EXPECT_FALSE(recovered.last_error);
  EXPECT_TRUE(recovered.detected);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(pauses[1], 1.0);

  const Json requests = fake.requests();
  ASSERT_GE(requests.size(), 2u);
  // A huge body is not read to its end: what the client takes in stays bounded.
  EXPECT_LT(requests[0]["sent"].get<std::size_t>(), 40 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CloudFaults,
    testing::Values(
        CloudFault{"hanging", {{"hold", "never"}}, "timed out after 1.5 s", true},
        CloudFault{"connection_reset", {{"reset", true}}, "SwitchBot API request failed: "},
        CloudFault{"reset_in_the_middle_of_the_body",
                   {{"json", {{"body", {{"moveDetected", true}}}}}, {"reset_after", 5}},
                   "SwitchBot API request failed: "},
        CloudFault{"html_instead_of_json",
                   {{"status", 200}, {"body", "<html><h1>502 Bad Gateway</h1></html>"}},
                   "SwitchBot API reply is not JSON"},
        CloudFault{"binary_garbage",
                   {{"body_hex", "00ff13fe8081c0"}},
                   "SwitchBot API reply is not valid UTF-8"},
        CloudFault{"json_of_the_wrong_shape",
                   {{"json", {{"body", {1, 2, 3}}}}},
                   "\"body\" that is not a JSON object"},
        CloudFault{"huge_body",
                   {{"body", std::string(1024, ' ')}, {"repeat", 256 * 1024}},  // 256 MiB
                   "SwitchBot API reply is larger than 16 MiB"},
        CloudFault{"huge_body_slowly",
                   {{"body", std::string(1024, ' ')},
                    {"repeat", 1024 * 1024},  // 1 GiB at 640 KiB/s
                    {"chunk_delay", 0.1}},
                   "timed out after 1.5 s",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talviq
