/*
 * Checks how the hub and ws_handler treat their clients: greeting, command dispatch, broadcasts
 * and the end of a connection. serve queues a client's messages, closes it and runs the handler to
 * its end, after which sent holds what the client received. Broadcast tests register clients with
 * add_client instead, so no handler runs and no snapshot is sent. The log is checked too, as some
 * outcomes show up only there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/ble/simulated_central.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/bridge/ws_handler.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/log_capture.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using test::FakeClient;
using testing::ElementsAre;
using testing::HasSubstr;

// Compared as text inside the snapshot, so the order of the keys matters as much as their values.
constexpr const char* kStartingMotion =
    R"({"detected": false, "last_motion_ts": 0, "last_motion_rising_ts": 0, "last_poll_ts": 0, )"
    R"("last_error": null, "device_id": null, "device_name": null, "battery": null, )"
    R"("enabled": false})";

class Hub : public testing::Test {
 protected:
  std::shared_ptr<FakeClient> client(std::string peer = "127.0.0.1:40000") {
    return std::make_shared<FakeClient>(context.get_executor(), std::move(peer));
  }

  // Runs a handler for `c` until its scripted messages are used up and it closes.
  void serve(const std::shared_ptr<FakeClient>& c, std::vector<std::string> messages) {
    for (auto& m : messages)
      c->push(std::move(m));
    c->close();
    test::run_until_done(context, ws_handler(c, hub));
  }

  static Json event(const char* name) { return Json::object({{"event", name}}); }

  // Must stay ahead of hub: members are destroyed in reverse order, and hub works on this
  // context's executor.
  asio::io_context context;
  BleManager hub{context.get_executor(),
                 std::make_shared<SimulatedCentral>(context.get_executor())};
  test::LogCapture log;
};

TEST_F(Hub, GreetsEveryClientWithTheSnapshotFirst) {
  auto c = client();
  serve(c, {R"({"cmd": "ping"})"});
  ASSERT_EQ(c->sent.size(), 2u);
  EXPECT_EQ(c->sent[0], std::string(R"({"event": "snapshot", "active": false, "devices": [], )") +
                            R"("switchbot": )" + kStartingMotion + "}");
  EXPECT_EQ(c->sent[1], R"({"event": "pong"})");
  EXPECT_THAT(log.str(), HasSubstr("[INFO] WS client connected: 127.0.0.1:40000"));
  EXPECT_THAT(log.str(), HasSubstr("[INFO] WS client disconnected: 127.0.0.1:40000"));
  EXPECT_TRUE(hub.ws_clients.empty());
}

TEST_F(Hub, AnswersAPingWhateverItsOtherMembersHold) {
  auto c = client();
  // A hundred nested arrays in a member that ping does not use must not keep it from being
  // answered.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  serve(c, {R"({"cmd": "ping", "deep": )" + deep + "}"});
  ASSERT_EQ(c->sent.size(), 2u);
  EXPECT_EQ(c->sent[1], R"({"event": "pong"})");
}

TEST_F(Hub, SnapshotListsDevicesInRegistryOrderWithTheirLinkState) {
  const auto device = [&](int n, std::string name, std::string address) {
    return hub.make_device(BleDevice{std::move(address), std::move(name)}, n);
  };
  // Erasing 1 and putting it back moves it to the end, giving 3, 2, 1. Putting 3 again replaces
  // the device where it stands, so the new address AA:33 shows up in first place. None of these
  // devices was ever linked, hence connected is false.
  hub.devices.put(3, device(3, "$vyra-3", "AA:03"));
  hub.devices.put(1, device(1, "$vyra-1", "AA:01"));
  hub.devices.put(2, device(2, "$vyra-2", "AA:02"));
  hub.devices.erase(1);
  hub.devices.put(1, device(1, "$vyra-1", "AA:01"));
  hub.devices.put(3, device(3, "$vyra-3\xc3\xa9", "AA:33"));
  hub.switchbot.configure("t", "s", "D1", true);
  auto c = client();
  serve(c, {});
  ASSERT_EQ(c->sent.size(), 1u);
  const Json snapshot = Json::parse(c->sent[0]);
  std::vector<int> numbers;
  for (const auto& d : snapshot["devices"])
    numbers.push_back(d["number"].get<int>());
  EXPECT_THAT(numbers, ElementsAre(3, 2, 1));
  EXPECT_THAT(c->sent[0],
              HasSubstr("{\"number\": 3, \"name\": \"$vyra-3\xc3\xa9\", \"address\": \"AA:33\", "
                        "\"connected\": false}"));
  EXPECT_EQ(snapshot["switchbot"]["device_id"], "D1");
  EXPECT_EQ(snapshot["switchbot"]["enabled"], true);
}

TEST_F(Hub, BroadcastReachesListenersThenClientsAndDropsTheGoneOne) {
  std::vector<std::string> order;
  hub.local_listeners.push_back([&](const Json&) { order.push_back("first"); });
  // An exception from one listener is logged and must stop neither the listeners after it nor the
  // sending to clients.
  hub.local_listeners.push_back([&](const Json&) -> void { throw std::runtime_error("boom"); });
  hub.local_listeners.push_back([&](const Json&) { order.push_back("third"); });
  auto a = client("a:1"), gone = client("b:2"), c = client("c:3");
  for (auto& x : {a, gone, c})
    hub.add_client(x);
  gone->break_connection();

  Json e = event("device_touch");
  e["number"] = 3;
  // As a double this product is 0.35000000000000003, and the text sent keeps every digit instead
  // of rounding to 0.35.
  e["response_time"] = 35 * 0.01;
  hub.broadcast(e);

  EXPECT_THAT(order, ElementsAre("first", "third"));
  EXPECT_THAT(log.str(), HasSubstr("[DEBUG] local_listener err: boom"));
  const std::string text =
      R"({"event": "device_touch", "number": 3, "response_time": 0.35000000000000003})";
  EXPECT_THAT(a->sent, ElementsAre(text));
  EXPECT_THAT(c->sent, ElementsAre(text));
  EXPECT_EQ(hub.ws_clients.size(), 2u);
  EXPECT_TRUE(std::none_of(hub.ws_clients.begin(), hub.ws_clients.end(),
                           [&](const auto& x) { return x == gone; }));
}

TEST_F(Hub, BroadcastWithoutClientsStillCallsEveryListener) {
  int calls = 0;
  // Adds 1 only if the event arrives with its name intact, so the count checks the content as well
  // as the call.
  hub.local_listeners.push_back([&](const Json& e) { calls += e["event"] == "active_state"; });
  hub.broadcast(event("active_state"));
  EXPECT_EQ(calls, 1);
}

TEST_F(Hub, SkipsWhatIsNotJsonAndIgnoresUnknownCommands) {
  auto c = client();
  // Six messages bring two pongs. Command names are case-sensitive, and a cmd that is a number or
  // absent is logged as unknown, the absent one as None; the connection stays open throughout.
  serve(c, {"not json", R"({"cmd": "PING"})", R"({"cmd": 5})", R"({"nocmd": 1})",
            R"({"cmd": "ping"})", R"({"cmd": "ping"})"});
  EXPECT_THAT(c->sent,
              ElementsAre(HasSubstr("snapshot"), R"({"event": "pong"})", R"({"event": "pong"})"));
  EXPECT_THAT(log.str(), HasSubstr("[DEBUG] unknown cmd: PING"));
  EXPECT_THAT(log.str(), HasSubstr("[DEBUG] unknown cmd: 5"));
  EXPECT_THAT(log.str(), HasSubstr("[DEBUG] unknown cmd: None"));
}

TEST_F(Hub, JsonThatIsNoObjectEndsOnlyThatConnection) {
  // All of these parse as JSON, unlike the plain text that is skipped in the test above, but a
  // message that is no object makes the handler throw. The other client has to stay registered all
  // the same.
  for (const char* message : {"[1, 2]", "\"text\"", "null", "42", "true"}) {
    auto bad = client("bad:1");
    auto good = client("good:2");
    hub.add_client(good);
    bad->push(message);
    bad->push(R"({"cmd": "ping"})");
    EXPECT_THROW(test::run_until_done(context, ws_handler(bad, hub)), std::runtime_error)
        << message;
    EXPECT_EQ(bad->sent.size(), 1u) << "no pong after the failure";
    EXPECT_EQ(hub.ws_clients.size(), 1u);
    EXPECT_EQ(hub.ws_clients[0], good);
    // The list must be empty again, because the next round expects exactly one client in it.
    hub.remove_client(good.get());
  }
  EXPECT_THAT(log.str(), HasSubstr("WS client disconnected: bad:1"));
}

TEST_F(Hub, ABrokenConnectionEndsTheHandlerQuietly) {
  auto c = client();
  // Broken before the handler starts, so even the greeting cannot be delivered. The handler still
  // has to return without throwing and take the client off the list.
  c->break_connection();
  EXPECT_NO_THROW(test::run_until_done(context, ws_handler(c, hub)));
  EXPECT_TRUE(hub.ws_clients.empty());
  EXPECT_THAT(log.str(), HasSubstr("WS client disconnected"));
}

TEST_F(Hub, StopOnlySetsTheFlag) {
  EXPECT_FALSE(hub.stopping());
  // The second call shows that stopping twice does no harm; the flag simply stays set.
  hub.stop();
  hub.stop();
  EXPECT_TRUE(hub.stopping());
  EXPECT_FALSE(hub.active);
}

}  // namespace
}  // namespace talviq
