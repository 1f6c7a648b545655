/*
 * Command messages go as JSON text through the websocket handler into a hub whose devices are
 * simulated, and the tests compare the replies, the bytes each device received and the links that
 * remain. A test scripts devices with add, links them with link, then sends a batch of messages
 * through exchange and looks at the outcome. Replies hold answers to the client's own commands as
 * well as events broadcast to every client, so some tests filter them first. Where commands must
 * overlap, the tests run ws_handler on fake clients themselves and step the shared context until
 * the wanted moment is reached.
 */
#include "daemon/commands/device_commands.hpp"

#include "tests/support/hub_fixture.hpp"

namespace talviq {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class DeviceCommands : public test::HubFixture {
 protected:
  // Pass expect_failure for a batch that holds a message which ends the connection; the messages
  // after it get no reply then.
  std::vector<std::string> exchange(std::vector<std::string> messages,
                                    bool expect_failure = false) {
    return test::exchange(context, hub, std::move(messages), expect_failure);
  }
};

// A known command with a missing, null or wrongly typed field is passed over without a reply, and
// the connection lives on. The closing ping shows both: its pong is the single reply, and it comes
// after ten skipped messages. For disconnect_one even 3.0 does not fit, so device 3 must still be
// linked at the end.
TEST_F(DeviceCommands, SkipsCommandsWhoseFieldsDoNotFit) {
  add("A3", "$vyra-3");
  link({"A3"});
  const auto replies = exchange(
      {R"({"cmd": "write", "bytes": [1]})", R"({"cmd": "write", "number": null, "bytes": [1]})",
       R"({"cmd": "write", "number": 3, "bytes": "01"})", R"({"cmd": "broadcast", "bytes": 1})",
       R"({"cmd": "disconnect_one", "number": "3"})", R"({"cmd": "disconnect_one", "number": 3.0})",
       R"({"cmd": "power_off_one"})", R"({"cmd": "power_off_one", "number": true})",
       R"({"cmd": "pair_connect", "address": ""})", R"({"cmd": "pair_connect", "address": 5})",
       R"({"cmd": "ping"})"});
  EXPECT_THAT(replies, ElementsAre(R"({"event": "pong"})"));
  EXPECT_TRUE(central->writes("A3").empty());
  EXPECT_TRUE(hub.devices.find(3)->is_connected());
}

// A write finds its device by value, so 3.0 reaches device 3, although disconnect_one skips the
// same number. An empty list is sent as an empty write rather than dropped. Nobody is registered
// as 9, and the list of strings sent to it does no harm: with no device to write to, the batch
// goes on to the broadcast.
TEST_F(DeviceCommands, WriteAndBroadcastSendTheBytesAsGiven) {
  add("A3", "$vyra-3");
  add("A4", "$vyra-4");
  link({"A3", "A4"});
  exchange({R"({"cmd": "write", "number": 3.0, "bytes": [1, 255]})",
            R"({"cmd": "write", "number": 3, "bytes": []})",
            R"({"cmd": "write", "number": 9, "bytes": ["not", "bytes"]})",
            R"({"cmd": "broadcast", "bytes": [7]})"});
  EXPECT_THAT(central->writes("A3"), ElementsAre(Bytes{1, 255}, Bytes{}, Bytes{7}));
  EXPECT_THAT(central->writes("A4"), ElementsAre(Bytes{7}));
}

// A simulated device keeps only its latest writes: a demo run that takes writes all day keeps
// its memory.
TEST_F(DeviceCommands, ASimulatedDeviceKeepsOnlyItsLatestWrites) {
  add("A3", "$vyra-3");
  link({"A3"});
  const auto device = hub.devices.find(3);
  // Each write carries its own index, low byte first, so the survivors can be told apart. Ten more
  // than the limit are sent, which pushes out indexes 0 to 9 and leaves {10, 0} as the oldest.
  const std::size_t total = kSimKeptWrites + 10;
  for (std::size_t i = 0; i < total; ++i)
    run(device->write({static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)}));
  const auto kept = central->writes("A3");
  ASSERT_EQ(kept.size(), kSimKeptWrites);
  EXPECT_EQ(kept.front(), (Bytes{10, 0}));
  EXPECT_EQ(kept.back(), (Bytes{static_cast<std::uint8_t>((total - 1) & 0xff),
                                static_cast<std::uint8_t>((total - 1) >> 8)}));

  // Long writes are bounded by their bytes as well: the newest is always kept.
  const Bytes long_write(kSimKeptWriteBytes / 3 + 1, 0xee);
  for (int i = 0; i < 5; ++i)
    run(device->write(long_write));
  EXPECT_EQ(central->writes("A3").size(), 2u);
}

// A list with an element that is not an integer from 0 to 255 is treated more harshly than a field
// of the wrong type: the connection ends, and the ping behind it stays unanswered. 1.0 and true
// count as bad elements too, with no conversion to 1.
TEST_F(DeviceCommands, BytesThatAreNoBytesEndTheConnection) {
  add("A3", "$vyra-3");
  link({"A3"});
  for (const char* bad : {R"({"cmd": "write", "number": 3, "bytes": [256]})",
                          R"({"cmd": "write", "number": 3, "bytes": [1.0]})",
                          R"({"cmd": "write", "number": 3, "bytes": [true]})"}) {
    EXPECT_TRUE(exchange({bad, R"({"cmd": "ping"})"}, /*expect_failure=*/true).empty()) << bad;
  }
  // With no device left, a broadcast still checks its bytes, so -1 ends the connection here as
  // well. A write to an unknown number differs: its bytes do not matter.
  hub.devices.clear();
  EXPECT_TRUE(exchange({R"({"cmd": "broadcast", "bytes": [-1]})"}, true).empty());
  EXPECT_TRUE(central->writes("A3").empty());
  // A handler that ends by failure must also take its client out of the hub's list.
  EXPECT_TRUE(hub.ws_clients.empty());
}

// An acknowledgement repeats the number as it was sent: 3.0 stays 3.0, and a missing one becomes
// null. It comes even when no device was reached, as for number 5, and "ok" tells whether the
// command did anything.
TEST_F(DeviceCommands, AcknowledgesAfterTheEventsInEscapedForm) {
  add("A3", "$vyra-3\xc3\xa9");
  add("A4", "$vyra-4");
  link({"A3", "A4"});
  const auto replies = exchange(
      {R"({"cmd": "battery_request", "number": 3.0})", R"({"cmd": "battery_request", "number": 5})",
       R"({"cmd": "battery_request"})", R"({"cmd": "disconnect_one", "number": 3})",
       R"({"cmd": "power_off_one", "number": 3})", R"({"cmd": "power_off_all"})"});
  // Two of the three battery requests reach both devices: the one without a number, and the one
  // for 3.0, which is no integer and so does not single out device 3. Device 3 gets no power-off
  // bytes, because disconnect_one has already removed it; for the same reason power_off_one
  // answers false and power_off_all lists device 4 alone.
  EXPECT_THAT(central->writes("A3"), ElementsAre(Bytes{0x20}, Bytes{0x20}));
  EXPECT_THAT(central->writes("A4"), ElementsAre(Bytes{0x20}, Bytes{0x20}, Bytes{0x88, 0x00}));
  // Broadcast events reach this client as well: keep only the acknowledgements.
  std::vector<std::string> acks;
  for (const auto& r : replies) {
    if (r.find("\"ack\"") != std::string::npos) acks.push_back(r);
  }
  EXPECT_THAT(acks,
              ElementsAre(R"({"event": "ack", "cmd": "battery_request", "number": 3.0})",
                          R"({"event": "ack", "cmd": "battery_request", "number": 5})",
                          R"({"event": "ack", "cmd": "battery_request", "number": null})",
                          R"({"event": "ack", "cmd": "disconnect_one", "number": 3, "ok": true})",
                          R"({"event": "ack", "cmd": "power_off_one", "number": 3, "ok": false})",
                          R"({"event": "ack", "cmd": "power_off_all", "results": {"4": true}})"));
  // The event carries the name as raw UTF-8. If it were missing, find would give end(), which is
  // not less than the position of the acknowledgement, so the last check covers its presence as
  // well as the order.
  const auto manual = std::find(replies.begin(), replies.end(),
                                "{\"event\": \"device_disconnected\", \"number\": 3, \"name\": "
                                "\"$vyra-3\xc3\xa9\", \"manual\": true}");
  const auto ack = std::find(replies.begin(), replies.end(), acks[3]);
  EXPECT_LT(manual, ack);
}

// 2^64 is an integer like any other: far outside 1–12, and acknowledged as it was sent.
TEST_F(DeviceCommands, IntegersPast64BitsStayIntegers) {
  add("A3", "$vyra-3");
  link({"A3"});
  // The first value is one above the largest unsigned 64-bit integer, the last one below the
  // smallest signed one. Read as floating point they would lose their digits in the
  // acknowledgement, and disconnect_one would skip its message as it does for 3.0.
  const auto replies = exchange({R"({"cmd": "battery_request", "number": 18446744073709551616})",
                                 R"({"cmd": "disconnect_one", "number": 18446744073709551616})",
                                 R"({"cmd": "power_off_one", "number": -9223372036854775809})"});
  EXPECT_THAT(
      replies,
      ElementsAre(
          R"({"event": "ack", "cmd": "battery_request", "number": 18446744073709551616})",
          R"({"event": "ack", "cmd": "disconnect_one", "number": 18446744073709551616, "ok": false})",
          R"({"event": "ack", "cmd": "power_off_one", "number": -9223372036854775809, "ok": false})"));
  EXPECT_TRUE(central->writes("A3").empty());  // not a battery request to every device
  EXPECT_TRUE(central->is_connected("A3"));
}

TEST_F(DeviceCommands, PairingRepliesUseTheirOwnModes) {
  add("P1", "$vyra-1\xc3\xa9");
  const auto replies = exchange({R"({"cmd": "scan_pair", "duration": "0.01"})",
                                 R"({"cmd": "pair_connect", "address": "P1"})"});
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(
      replies.front(),
      R"({"event": "pair_candidates", "candidates": [{"address": "P1", "name": "$vyra-1\u00e9", )"
      R"("number": 1, "rssi": -60, "connected": false}]})");
  EXPECT_EQ(
      replies.back(),
      "{\"ok\": true, \"number\": 1, \"name\": \"$vyra-1\xc3\xa9\", \"event\": \"pair_result\"}");
}

// Values and results are paired by position. Null, zero, false, empty text, negative and
// non-finite values give no time; numeric text is read like a number, with spaces or a plus sign
// allowed; true counts as 1. Anything above 60 is cut to 60, so 60.5 gives 60.0, but "1e400"
// overflows to infinity and gives none.
TEST_F(DeviceCommands, ReadsThePairingScanTime) {
  const Json cases = Json::parse(R"([null, 0, false, "", -1, 2.5, "2.5", " 2.5 ", "+3", "1e400",
                                     "nan", "inf", 7, true, 60.5, 1e9, 1e308,
                                     18446744073709551615, "1e9"])");
  const std::vector<std::optional<double>> expected = {
      {}, {}, {}, {}, {}, 2.5, 2.5, 2.5, 3.0, {}, {}, {}, 7.0, 1.0, 60.0, 60.0, 60.0, 60.0, 60.0};

  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pair_scan_seconds(&cases[i]), expected[i]) << cases[i].dump();
  }
  // A null pointer stands for a message without the field and gives no time, like a JSON null.
  EXPECT_EQ(pair_scan_seconds(nullptr), std::nullopt);
  // Lists, objects and text that is not wholly a number throw instead of giving no time. "2.5s"
  // shows that a numeric beginning is not enough.
  for (const char* bad : {"[1]", "{\"s\": 1}", "\"soon\"", "\"0x10\"", "\"2.5s\""}) {
    const Json value = Json::parse(bad);
    EXPECT_THROW(pair_scan_seconds(&value), std::invalid_argument) << bad;
  }
}

TEST_F(DeviceCommands, OneClientWaitsForItsOwnCommandWhileOthersGoOn) {
  std::vector<std::string> journal;
  auto slow = std::make_shared<test::FakeClient>(context.get_executor(), "slow:1");
  auto quick = std::make_shared<test::FakeClient>(context.get_executor(), "quick:2");
  // Both clients write to one journal, which gives a single order across the two connections;
  // their separate lists of sent messages could not show it.
  slow->journal = quick->journal = &journal;
  slow->push(R"({"cmd": "scan_pair", "duration": 0.2})");
  slow->push(R"({"cmd": "ping"})");
  slow->close();
  hub.tasks().spawn(ws_handler(slow, hub));
  // The quick client starts only after the scan has begun; otherwise its pong might come first
  // simply because nothing was running yet.
  run_until([&] { return central->scans_started() == 1; });
  quick->push(R"({"cmd": "ping"})");
  quick->close();
  run(ws_handler(quick, hub));
  run_until([&] { return hub.tasks().size() == 0; });
  std::vector<std::string> order;
  // The snapshots a client is sent on joining say nothing about command order and are left out.
  for (const auto& line : journal) {
    if (line.find("snapshot") == std::string::npos) order.push_back(line);
  }
  EXPECT_THAT(order, ElementsAre(R"(quick:2 {"event": "pong"})",
                                 R"(slow:1 {"event": "pair_candidates", "candidates": []})",
                                 R"(slow:1 {"event": "pong"})"));
}

// A client that leaves while its command runs: only its answer is dropped, and its slot is
// freed at once. The pairing scan still runs to its end and refills the cache, so another
// page's pairing connects without scanning again, and a pairing whose page has gone still
// links.
TEST_F(DeviceCommands, AClientThatLeavesDropsItsAnswerButNotItsWork) {
  add("P1", "$vyra-1");
  auto scanning = std::make_shared<test::FakeClient>(context.get_executor());
  scanning->push(R"({"cmd": "scan_pair", "duration": 0.5})");
  bool handled = false;
  // The flag is set when the handler itself returns, which can be earlier than the end of the work
  // it started. The coroutine reaches its captures through the lambda object, so the lambda has a
  // name and lives until the tasks are done.
  const auto serve = [&]() -> boost::asio::awaitable<void> {
    co_await ws_handler(scanning, hub);
    handled = true;
  };
  hub.tasks().spawn(serve());
  run_until([&] { return central->scans_started() == 1; });
  scanning->break_connection();
  run_until([&] { return handled; });
  EXPECT_EQ(central->scans_ended(), 0) << "the handler waited for the scan";
  EXPECT_TRUE(hub.ws_clients.empty());
  // The scan belongs to the hub's tasks and not to the handler, so waiting for the tasks to run
  // out waits for the scan too.
  run_until([&] { return hub.tasks().size() == 0; });
  EXPECT_EQ(central->scans_ended(), 1);
  EXPECT_EQ(scanning->sent.size(), 1u);  // the snapshot only

  auto pairing = std::make_shared<test::FakeClient>(context.get_executor());
  pairing->push(R"({"cmd": "pair_connect", "address": "P1"})");
  hub.tasks().spawn(ws_handler(pairing, hub));
  // An Asio context that has run out of work must be restarted before it runs anything again. poll
  // then runs what is ready without waiting, so the handler can take up the command before the
  // connection breaks.
  context.restart();
  context.poll();
  pairing->break_connection();
  run_until([&] { return hub.tasks().size() == 0; });
  EXPECT_EQ(central->scans_started(), 1);  // found in the cache
  EXPECT_THAT(log.str(), Not(HasSubstr("cache miss")));
  EXPECT_TRUE(central->is_connected("P1"));
}

// Only a change of active mode is announced. With the mode already on, scan_now brings at least
// one more scan and no second event; disconnect_all switches the mode off again, and that is
// announced.
TEST_F(DeviceCommands, ConnectKnownWhileActiveScansOnceWithoutAnEvent) {
  exchange({R"({"cmd": "connect_known"})"});
  EXPECT_THAT(events, ElementsAre(R"({"event": "active_state", "active": true})"));
  const int scans = central->scans_started();
  exchange({R"({"cmd": "scan_now"})"});
  // The scan loop may add scans of its own meanwhile, so the count has a lower bound and no exact
  // value.
  EXPECT_GE(central->scans_started(), scans + 1);
  EXPECT_EQ(events.size(), 1u);
  exchange({R"({"cmd": "disconnect_all"})"});
  EXPECT_THAT(events.back(), R"({"event": "active_state", "active": false})");
}

}  // namespace
}  // namespace talviq
