/*
 * Checks the console's HTTP side as text, without opening a socket: a target goes through
 * console_route, the route and request through console_refusal, and an accepted request through
 * console_response. Refusal and response are separate calls, so the tests of one do not exercise
 * the other. Further tests cover the head of the log stream and the hiding of credentials in
 * messages. The last runs a hub on fake adapters and compares its status JSON as links, touches
 * and clients come and go.
 */
#include "daemon/bridge/console_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/bridge/console_assets.hpp"
#include "switchbot/switchbot_poller.hpp"
#include "tests/support/hub_fixture.hpp"
#include "tests/support/scripted_switchbot.hpp"

namespace talviq {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The hosts and origins in the cases below spell this port out and must change with it.
constexpr std::uint16_t kPort = 8802;

// A request as the refusal check sees it. An empty optional means that the header was not sent,
// which differs from a header with an empty value.
struct Asked {
  const char* name;
  const char* method;
  const char* target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetch_site;
  const char* refusal;  // nullptr: answered
};

// Found by GoogleTest through argument-dependent lookup; a failure then shows the case's name.
void PrintTo(const Asked& asked, std::ostream* out) {
  *out << asked.name;
}

class ConsoleRefusal : public testing::TestWithParam<Asked> {};

TEST_P(ConsoleRefusal, AnswersOnlyItsOwnHostAndOrigin) {
  const Asked& c = GetParam();
  const ConsoleRequest request{c.method, c.target, c.host, c.origin, c.fetch_site};
  // The route matters as well as the headers: the same cross-site request is refused for a script
  // but answered for the page.
  const auto refusal = console_refusal(console_route(c.target), request, kPort);
  if (!c.refusal) {
    EXPECT_FALSE(refusal) << *refusal;
    return;
  }
  ASSERT_TRUE(refusal);
  // The trailing line break makes the whole status line count, not just its beginning.
  EXPECT_THAT(*refusal, StartsWith(std::string("HTTP/1.1 ") + c.refusal + "\r\n"));
  // Without this header a browser keeps the answer from scripts of other origins, and a refusal
  // must not undo that.
  EXPECT_THAT(*refusal, Not(HasSubstr("Access-Control-Allow-Origin")));
}

constexpr std::string_view kOwn = "127.0.0.1:8802";

// Host must name the loopback address or localhost, in any letter case, with the right port; a
// missing one gets 421. This stops a foreign name that resolves to this machine. An Origin, if
// sent, must match too, port included, or the answer is 403. Fetch metadata of "cross-site" or
// "same-site" is refused for parts and data, but the page itself may be opened from a link
// elsewhere. OPTIONS passes, POST gets 405.
INSTANTIATE_TEST_SUITE_P(
    Requests, ConsoleRefusal,
    testing::Values(
        Asked{"page", "GET", "/", kOwn, {}, "none", nullptr},
        Asked{"page_as_localhost", "GET", "/?x", "LocalHost:8802", {}, {}, nullptr},
        Asked{"no_host", "GET", "/", {}, {}, {}, "421 Misdirected Request"},
        Asked{"rebound_name",
              "GET",
              "/api/status",
              "evil.example:8802",
              {},
              {},
              "421 Misdirected Request"},
        Asked{"rebound_name_log",
              "GET",
              "/api/log",
              "attacker.test",
              {},
              {},
              "421 Misdirected Request"},
        Asked{"other_port", "GET", "/", "127.0.0.1:8801", {}, {}, "421 Misdirected Request"},
        Asked{"no_port", "GET", "/", "127.0.0.1", {}, {}, "421 Misdirected Request"},
        Asked{"own_origin", "GET", "/api/status", kOwn, "http://localhost:8802", "same-origin",
              nullptr},
        Asked{"foreign_origin",
              "GET",
              "/api/status",
              kOwn,
              "https://evil.example",
              {},
              "403 Forbidden"},
        Asked{"other_port_origin",
              "GET",
              "/api/log",
              kOwn,
              "http://127.0.0.1:3000",
              {},
              "403 Forbidden"},
        Asked{"cross_site_script", "GET", "/console.js", kOwn, {}, "cross-site", "403 Forbidden"},
        Asked{"same_site_log", "GET", "/api/log", kOwn, {}, "same-site", "403 Forbidden"},
        Asked{"link_from_another_site", "GET", "/", kOwn, {}, "cross-site", nullptr},
        Asked{"post", "POST", "/api/status", kOwn, {}, {}, "405 Method Not Allowed"},
        Asked{"options", "OPTIONS", "/api/status", kOwn, {}, {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleRoute, TakesOnlyItsOwnPaths) {
  EXPECT_EQ(console_route("/"), ConsoleRoute::page);
  // The query is cut off before the path is compared.
  EXPECT_EQ(console_route("/index.html?v=2"), ConsoleRoute::page);
  EXPECT_EQ(console_route("/api/log"), ConsoleRoute::log);
  // Paths match exactly: letter case, a trailing slash or a further segment makes another path.
  for (const char* other : {"", "/motion", "/health", "/healthz", "/Index.html", "/api/status/",
                            "/console.js/x", "/nope"}) {
    EXPECT_EQ(console_route(other), ConsoleRoute::none) << other;
  }
}

TEST(ConsoleResponse, EachPartWithItsTypeAndPolicyAndNoCorsHeader) {
  // With no sources set, /api/status must still answer 200 with its JSON type.
  const ConsoleSources none;
  const std::pair<const char*, std::string> parts[] = {
      {"/", "Content-Type: text/html; charset=utf-8\r\n"},
      {"/console.js", "Content-Type: text/javascript; charset=utf-8\r\n"},
      {"/console.css", "Content-Type: text/css; charset=utf-8\r\n"},
      {"/favicon.svg", "Content-Type: image/svg+xml\r\n"},
      {"/api/status", "Content-Type: application/json; charset=utf-8\r\n"}};
  for (const auto& [target, type] : parts) {
    const ConsoleRequest request{"GET", target, kOwn, {}, {}};
    const std::string answer = console_response(console_route(target), request, none);
    // Content-Type is matched directly after the status line, so the order of headers matters
    // here.
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n" + type)) << target;
    // The policy must list the WebSocket addresses: they are on port 8801, another origin than the
    // page's 8802, and 'self' does not cover that.
    EXPECT_THAT(answer, HasSubstr("\r\nContent-Security-Policy: default-src 'self'; connect-src "
                                  "'self' ws://127.0.0.1:8801 ws://localhost:8801;"));
    EXPECT_THAT(answer, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
    EXPECT_THAT(answer, Not(HasSubstr("Access-Control-Allow-Origin")));
  }
  const ConsoleRequest page{"GET", "/", kOwn, {}, {}};
  const std::string answer = console_response(ConsoleRoute::page, page, none);
  // The body starts after the blank line; the 4 skips its "\r\n\r\n". It must equal the built-in
  // page byte for byte.
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), console_assets::kPage);
  // The page asks for no inline script or style, which its policy would refuse.
  EXPECT_THAT(std::string(console_assets::kPage), Not(HasSubstr("<script>")));
  EXPECT_THAT(std::string(console_assets::kPage), Not(HasSubstr("style=")));

  // The preflight is answered, but without permission headers, so the browser does not send the
  // request it asked for.
  const ConsoleRequest preflight{"OPTIONS", "/api/status", kOwn, "https://evil.example", {}};
  EXPECT_THAT(console_response(ConsoleRoute::status, preflight, none),
              AllOf(StartsWith("HTTP/1.1 204 No Content\r\n"),
                    Not(HasSubstr("Access-Control-Allow-Origin"))));
}

TEST(ConsoleLogStream, OpensAsAnEventStreamWithoutCorsHeader) {
  const std::string head = log_stream_head();
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream"));
  EXPECT_THAT(head, Not(HasSubstr("Access-Control-Allow-Origin")));
  // The stream has no known end, and a length would make the client stop reading there.
  EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
}

TEST(MotionSource, HidesTheCredentialsWhereverTheyOccur) {
  boost::asio::io_context context;
  SwitchBotPoller poller(context.get_executor(), std::make_shared<test::ScriptedSwitchBot>());
  poller.configure("tok3n", "s3cret", "D1", false);
  // Taken once and kept across the second configure, to show that it follows the poller's current
  // credentials.
  const auto source = poller.motion_source();
  // Repeats that touch each other are hidden one by one, and the device id stays readable.
  EXPECT_EQ(source->without_credentials("a tok3ntok3n b s3cret-s3cret D1"),
            "a [hidden][hidden] b [hidden]-[hidden] D1");
  poller.configure("", "", "D1", false);
  // The former token is no longer a credential, so it passes unchanged.
  EXPECT_EQ(source->without_credentials("nothing tok3n"), "nothing tok3n");
}

class ConsoleStatus : public test::HubFixture {
 protected:
  // Asks the hub anew at each call; a Json already fetched does not change with the hub.
  Json status() const { return hub.status()->to_json(); }
};

TEST_F(ConsoleStatus, FollowsLinksTouchesBatteriesAndClientsAsTheyHappen) {
  central->add_adapter("hci0", 5);
  central->add_adapter("hci1");
  add("A1", "$vyra-1", {.adapter = "hci0"});
  add("A2", "$vyra-2", {.adapter = "hci0"});
  link({"A1", "A2"});
  central->notify("A1", {0x07, 0x00, 0x39, 0x00});
  // The 0x5A in this frame returns below as battery_raw 90. It raises an event but no touch, so
  // the touch counter stays at 1.
  central->notify("A2", {0x21, 0x00, 0x5A, 0x01});
  // Notifications are handled on the loop; reading the status before both events have arrived
  // would show old values.
  run_until([&] { return events.size() == 2; });
  const auto page = std::make_shared<test::FakeClient>(context.get_executor());
  hub.add_client(page);

  Json s = status();
  EXPECT_EQ(s["clients"], 1);
  // An adapter added without a limit reports null, not 0, which would read as no room.
  EXPECT_EQ(s["adapters"], Json::parse(R"([{"name": "hci0", "links": 2, "max_links": 5},
                                           {"name": "hci1", "links": 0, "max_links": null}])"));
  ASSERT_EQ(s["devices"].size(), 2u);
  // Refers into `s`, so it must not be used once `s` is assigned again further down.
  const Json& one = s["devices"][0];
  EXPECT_EQ(one["number"], 1);
  EXPECT_EQ(one["address"], "A1");
  EXPECT_EQ(one["connected"], true);
  EXPECT_EQ(one["touches"], 1);
  // The lower bound tells wall-clock milliseconds from seconds or from time since start, which
  // would be far smaller.
  EXPECT_GT(one["last_touch_ms"].get<std::int64_t>(), 1'700'000'000'000);
  // Null until the device has sent a battery value.
  EXPECT_EQ(one["battery_raw"], nullptr);
  EXPECT_EQ(s["devices"][1]["battery_raw"], 90);
  EXPECT_EQ(s["counters"]["touches"], 1);
  EXPECT_EQ(s["counters"]["connects"], 2);
  EXPECT_EQ(s["counters"]["clients_joined"], 1);

  central->drop_links("A1");
  // A lost link leaves the device in the list, only marked as not connected.
  run_until([&] { return !status()["devices"][0]["connected"].get<bool>(); });
  // A requested disconnect removes the device from the list instead, and the one left keeps its
  // number 1.
  EXPECT_TRUE(run(hub.disconnect_one(2)));
  hub.remove_client(page.get());
  s = status();
  ASSERT_EQ(s["devices"].size(), 1u);
  EXPECT_EQ(s["devices"][0]["number"], 1);
  EXPECT_EQ(s["clients"], 0);
}

}  // namespace
}  // namespace talviq
