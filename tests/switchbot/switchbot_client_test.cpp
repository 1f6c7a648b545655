/*
 * Drives SwitchBotClient against a local fake of the API and checks both ends: what the caller
 * gets back, as JSON or as an exception, and what the fake recorded of the requests. A test first
 * scripts the fake with control(), then makes calls through run() or failure_of(), which turn a
 * coroutine into a plain result or a typed failure, and last reads requests(). Tables of cases
 * cover reply bodies, HTTP statuses and refused connections. The tests of overlapping and
 * cancelled calls drive an io_context of their own, because they need several tasks on one loop.
 * The last two tests cover options read from the environment and the HTTPS restriction.
 */
#include "switchbot/switchbot_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "switchbot/https_exchange.hpp"
#include "talviq_deployment.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/switchbot/fake_switchbot_api.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeSwitchBotApi;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Distinct enough that finding either in a text cannot be chance.
constexpr const char* kToken = "tok-5f3a9c27e1d84b60";
constexpr const char* kSecret = "sec-b81d4e07c93a6f25";
// Serves both as the path expected in a recorded request and as the key under which a reply is
// scripted.
constexpr const char* kStatusPath = "/v1.1/devices/D1/status";
constexpr const char* kDevicesPath = "/v1.1/devices";

// Runs one call to its end on a loop of its own. context.run() returns when the task has no work
// left, so the future is ready when get() reads it, and get() rethrows whatever the task threw.
// Two run() calls on one client therefore come from two different loops.
Json run(asio::awaitable<Json> task) {
  asio::io_context context;
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return result.get();
}

// The failure of a call, checked to be of kind E and to name neither credential.
template <typename E>
std::optional<E> failure_of(asio::awaitable<Json> task) {
  // The handler for E must stand before the one for std::exception, which would otherwise take
  // every failure. A class derived from E is accepted too and comes back as its E part. An empty
  // result has already been reported here, so the callers' ASSERT_TRUE only stops them from
  // reading it.
  try {
    const Json value = run(std::move(task));
    ADD_FAILURE() << "no failure; the result was " << value.dump();
  } catch (const E& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr(kToken)));
    EXPECT_THAT(e.what(), Not(HasSubstr(kSecret)));
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a failure of another kind: " << e.what();
  }
  return std::nullopt;
}

// Two lowercase digits for each byte, the high half first: "{}" becomes "7b7d".
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, the byte 0xEF is -17 and shifting it would give the index -2; the cast
    // keeps the index within 0 to 15.
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0x0F];
  }
  return out;
}

// Builds a command for fake.control(). An empty path leaves the key out, and the members are
// merged in at the top level, so reply("queue", kStatusPath, {{"hold", "never"}}) yields action,
// path and hold side by side. A member named "action" or "path" would overwrite the one set here.
Json reply(const char* action, std::string_view path, Json members) {
  Json command = {{"action", action}};
  if (!path.empty()) command["path"] = path;
  command.update(members);
  return command;
}

class SwitchBotClientTest : public testing::Test {
 protected:
  SwitchBotClientOptions options(std::chrono::milliseconds timeout = 8000ms) const {
    return {fake.api_base(), FakeSwitchBotApi::ca_file(), timeout};
  }

  // Must stay declared before the client: members are initialised in this order, and the client's
  // initialiser calls options(), which reads fake.api_base(). The client is also destroyed first,
  // while the fake still stands.
  FakeSwitchBotApi fake{kToken, kSecret};
  SwitchBotClient client{options()};
};

// One call of each kind is made, and the fake gives the verdict on each signature; its list of
// problems is printed when the verdict is bad.
TEST_F(SwitchBotClientTest, SignsEveryRequestAsTheApiChecksIt) {
  run(client.list_devices(kToken, kSecret));
  run(client.get_status(kToken, kSecret, "D1"));

  const Json requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], kDevicesPath);
  EXPECT_EQ(requests[1]["path"], kStatusPath);
  // A set, so that a nonce used twice collapses into one entry and the count at the end falls
  // short of 2.
  std::set<std::string> nonces;
  for (const Json& request : requests) {
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["body"], "");
    EXPECT_TRUE(request["signature_ok"].get<bool>()) << request["problems"].dump();
    // Collected in the order received and with exact spelling. ElementsAre then fails on a changed
    // order, a header sent twice, a missing one, or a name in other letter case.
    std::vector<std::string> signed_names;
    for (const Json& header : request["headers"]) {
      const std::string name = header[0];
      if (name == "Authorization" || name == "sign" || name == "t" || name == "nonce" ||
          name == "Content-Type")
        signed_names.push_back(name);
      if (name == "nonce") nonces.insert(header[1].get<std::string>());
    }
    EXPECT_THAT(signed_names,
                testing::ElementsAre("Authorization", "sign", "t", "nonce", "Content-Type"));
  }
  EXPECT_EQ(nonces.size(), 2u) << "every request is signed afresh";
}

// A poll every few seconds on a new TLS connection each time would cost tens of milliseconds of
// CPU a poll: where the server keeps the connection open, the next requests use it.
TEST_F(SwitchBotClientTest, NextRequestsUseTheConnectionTheServerKeptOpen) {
  fake.control(
      reply("default", "",
            {{"keep_alive", true},
             {"json", {{"statusCode", 100}, {"body", Json::object()}, {"message", "success"}}}}));
  // Each run() has a loop of its own, so the connection has to outlive the loop of the call that
  // opened it.
  run(client.list_devices(kToken, kSecret));
  run(client.get_status(kToken, kSecret, "D1"));
  run(client.get_status(kToken, kSecret, "D1"));

  const Json requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The client's port stands for the connection: the same port in all three requests means that no
  // new connection was opened in between.
  EXPECT_EQ(requests[1]["client_port"], requests[0]["client_port"]);
  EXPECT_EQ(requests[2]["client_port"], requests[0]["client_port"]);
}

// The token is the right one and only the secret differs, so the signature alone can cause the
// 401.
TEST_F(SwitchBotClientTest, AnswerToAForeignSecretIsAnHttpFailure) {
  const auto failure = failure_of<SwitchBotHttpError>(client.get_status(kToken, "other", "D1"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), 401);
  EXPECT_EQ(failure->reason(), "Unauthorized");
  EXPECT_STREQ(failure->what(), "HTTP 401: Unauthorized");
  EXPECT_FALSE(fake.requests()[0]["signature_ok"].get<bool>());
}

// What list_devices and get_status make of one reply body: the expected JSON text, or a part
// of the failure text when it starts with "!".
struct ReplyCase {
  const char* what;
  std::string reply;
  const char* devices;
  const char* status;
  // GoogleTest finds this by argument-dependent lookup and shows the case's name in place of a
  // dump of the struct.
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.what; }
};

class ReplyTakenApart : public SwitchBotClientTest, public testing::WithParamInterface<ReplyCase> {
 protected:
  // With "!reply is not JSON" the call must fail with a text containing "reply is not JSON";
  // without the mark the result must equal the text exactly. ASSERT_TRUE returns from this
  // function only, so the test still goes on to its second call.
  void expect(asio::awaitable<Json> call, const char* expected) {
    if (expected[0] == '!') {
      const auto failure = failure_of<SwitchBotError>(std::move(call));
      ASSERT_TRUE(failure);
      EXPECT_THAT(failure->what(), HasSubstr(expected + 1));
    } else {
      // Compared as text: member order and 1.0 against 1 count.
      EXPECT_EQ(run(std::move(call)).dump(), expected);
    }
  }
};

TEST_P(ReplyTakenApart, ByTheTruthOfBodyAndDeviceList) {
  const auto& c = GetParam();
  // The body travels as hex because the command is itself JSON, which cannot carry the malformed
  // UTF-8 of some cases. With no path given, this one default reply answers both calls.
  fake.control(reply("default", "", {{"body_hex", hex(c.reply)}}));
  {
    SCOPED_TRACE("list_devices");
    expect(client.list_devices(kToken, kSecret), c.devices);
  }
  {
    SCOPED_TRACE("get_status");
    expect(client.get_status(kToken, kSecret, "D1"), c.status);
  }
}

// The ids are not in sorted order, the second device lacks a name and type, and 1.0 is not written
// as 1, so sorting, filtering or rewriting by the client would show in the result.
constexpr const char* kDevices =
    R"({"statusCode":100,"body":{"deviceList":[{"deviceId":"B2","deviceName":"Hall",)"
    R"("deviceType":"Motion Sensor","hubDeviceId":"HB1","enableCloudService":true},)"
    R"({"deviceId":"A1","extra":1.0}],"infraredRemoteList":[]},"message":"success"})";

// A body that is missing, null, false or empty counts as no data and gives [] and {}, even beside
// statusCode 190. Any other body that is not an object fails both calls. A bad "deviceList" fails
// list_devices alone, since get_status hands the body through unread. A byte-order mark is refused
// though valid JSON follows it. The last two rows are well-formed JSON around malformed UTF-8: ED
// A0 80 encodes the surrogate U+D800, and C0 AE spells "." in two bytes instead of one.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReplyTakenApart,
    testing::Values(
        ReplyCase{"no body", R"({"statusCode":100,"message":"success"})", "[]", "{}"},
        ReplyCase{"body null", R"({"statusCode":100,"body":null})", "[]", "{}"},
        ReplyCase{"body empty object", R"({"body":{}})", "[]", "{}"},
        ReplyCase{"body empty list", R"({"body":[]})", "[]", "{}"},
        ReplyCase{"body false", R"({"body":false})", "[]", "{}"},
        ReplyCase{"API error inside a success", R"({"statusCode":190,"message":"no","body":{}})",
                  "[]", "{}"},
        ReplyCase{"deviceList null", R"({"body":{"deviceList":null,"n":0}})", "[]",
                  R"({"deviceList":null,"n":0})"},
        ReplyCase{"deviceList empty object", R"({"body":{"deviceList":{}}})", "[]",
                  R"({"deviceList":{}})"},
        ReplyCase{
            "devices kept whole and in order", kDevices,
            R"([{"deviceId":"B2","deviceName":"Hall","deviceType":"Motion Sensor",)"
            R"("hubDeviceId":"HB1","enableCloudService":true},{"deviceId":"A1","extra":1.0}])",
            R"({"deviceList":[{"deviceId":"B2","deviceName":"Hall","deviceType":)"
            R"("Motion Sensor","hubDeviceId":"HB1","enableCloudService":true},)"
            R"({"deviceId":"A1","extra":1.0}],"infraredRemoteList":[]})"},
        ReplyCase{"status body unchanged",
                  R"({"body":{"zeta":1,"moveDetected":true,"battery":85,"alpha":"\u00e9"}})", "[]",
                  "{\"zeta\":1,\"moveDetected\":true,\"battery\":85,\"alpha\":\"\xc3\xa9\"}"},
        ReplyCase{"deviceList not a list", R"({"body":{"deviceList":{"deviceId":"A1"}}})",
                  "!\"deviceList\" that is not a list", R"({"deviceList":{"deviceId":"A1"}})"},
        ReplyCase{"body a list", R"({"body":[1]})", "!\"body\" that is not a JSON object",
                  "!\"body\" that is not a JSON object"},
        ReplyCase{"body text", R"({"body":"busy"})", "!\"body\" that is not a JSON object",
                  "!\"body\" that is not a JSON object"},
        ReplyCase{"reply a JSON list", R"([{"body":{}}])", "!reply is not a JSON object",
                  "!reply is not a JSON object"},
        ReplyCase{"reply null", "null", "!reply is not a JSON object",
                  "!reply is not a JSON object"},
        ReplyCase{"reply not JSON", "<html>Bad gateway</html>", "!reply is not JSON",
                  "!reply is not JSON"},
        ReplyCase{"reply empty", "", "!reply is not JSON", "!reply is not JSON"},
        ReplyCase{"reply with a byte-order mark", "\xef\xbb\xbf{}", "!reply is not JSON",
                  "!reply is not JSON"},
        ReplyCase{"reply with an encoded surrogate", "{\"body\":{\"n\":\"\xed\xa0\x80\"}}",
                  "!reply is not valid UTF-8", "!reply is not valid UTF-8"},
        ReplyCase{"reply with an overlong form", "{\"body\":{\"n\":\"\xc0\xae\"}}",
                  "!reply is not valid UTF-8", "!reply is not valid UTF-8"}));

struct StatusCase {
  int status;
  const char* reason_sent;  // nullptr: the standard phrase
  const char* reason;
  // The whole what() text. With an empty reason the colon goes too: "HTTP 404", not "HTTP 404: ".
  const char* text;
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }
};

class HttpStatusFailure : public SwitchBotClientTest,
                          public testing::WithParamInterface<StatusCase> {};

TEST_P(HttpStatusFailure, CarriesCodeAndReasonWhateverTheBody) {
  const auto& c = GetParam();
  // The body is a good device list, so a client that read it before the status would return a
  // device instead of failing. The Location header gives the 302 case somewhere to go, which the
  // count of one request at the end rules out.
  Json members = {
      {"status", c.status},
      {"json", {{"statusCode", 100}, {"body", {{"deviceList", {{{"deviceId", "A1"}}}}}}}},
      {"headers", {{"Location", fake.api_base() + "/elsewhere"}}}};
  // A null pointer leaves the key out, while "" is passed on and asks for an empty phrase.
  if (c.reason_sent) members["reason"] = c.reason_sent;
  fake.control(reply("set", kDevicesPath, members));

  const auto failure = failure_of<SwitchBotHttpError>(client.list_devices(kToken, kSecret));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), c.status);
  EXPECT_EQ(failure->reason(), c.reason);
  EXPECT_STREQ(failure->what(), c.text);
  EXPECT_EQ(fake.requests().size(), 1u) << "no redirect followed, no retry";
}

// The last case expects the Latin-1 byte to come back as the two UTF-8 bytes C3 9C. Its literal is
// split because "b" and "e" are hex digits: written in one piece, the escape \x9c would swallow
// them.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpStatusFailure,
    testing::Values(
        StatusCase{401, nullptr, "Unauthorized", "HTTP 401: Unauthorized"},
        StatusCase{403, nullptr, "Forbidden", "HTTP 403: Forbidden"},
        StatusCase{500, nullptr, "Internal Server Error", "HTTP 500: Internal Server Error"},
        StatusCase{429, "Slow Down Please", "Slow Down Please", "HTTP 429: Slow Down Please"},
        StatusCase{302, nullptr, "Found", "HTTP 302: Found"}, StatusCase{404, "", "", "HTTP 404"},
        // Sent as the single byte 0xDC, as HTTP's Latin-1 allows.
        StatusCase{503,
                   "\xc3\x9c"
                   "berlastet",
                   "\xc3\x9c"
                   "berlastet",
                   "HTTP 503: \xc3\x9c"
                   "berlastet"}));

// Left as they are, "/" would start a new segment, "?" a query and "#" a fragment. They become
// %2F, %3F and %23, the space %20, "%" itself %25, and the two bytes of the accented letter
// %C3%A9, while ~ . _ - stay.
TEST_F(SwitchBotClientTest, DeviceIdFillsExactlyOnePathSegment) {
  const std::string id = "a/b?c d%#\xc3\xa9~._-";
  const std::string path = "/v1.1/devices/a%2Fb%3Fc%20d%25%23%C3%A9~._-/status";
  fake.control(reply("set", path, {{"json", {{"body", {{"deviceId", "routed"}}}}}}));

  // The reply was scripted for the encoded path alone, so getting "routed" back shows that the
  // fake matched that very path.
  EXPECT_EQ(run(client.get_status(kToken, kSecret, id)), Json({{"deviceId", "routed"}}));
  EXPECT_EQ(fake.requests()[0]["path"], path);
}

TEST_F(SwitchBotClientTest, SlowReplyFailsAfterTheTimeout) {
  fake.control(reply("queue", kDevicesPath, {{"hold", "never"}}));
  // A client of its own, as the fixture's would wait 8 s. The 300 ms appear in the failure text as
  // 0.3 s.
  SwitchBotClient impatient(options(300ms));

  const auto started = std::chrono::steady_clock::now();
  const auto failure = failure_of<SwitchBotError>(impatient.list_devices(kToken, kSecret));
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->what(), "SwitchBot API request timed out after 0.3 s");
  // Far above the 0.3 s timeout, so a busy machine does not fail the test, but a call that hangs
  // does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// SLOW starts first and is held at a gate that only the end of FAST opens. If the client took
// calls one at a time, FAST would wait behind SLOW, the gate would stay shut and SLOW would time
// out.
TEST_F(SwitchBotClientTest, OverlappingCallsResumeOnTheirOwnLoop) {
  fake.control(reply("queue", "/v1.1/devices/SLOW/status",
                     {{"hold", "slow"}, {"json", {{"body", {{"n", 1}}}}}}));
  fake.control(reply("set", "/v1.1/devices/FAST/status", {{"json", {{"body", {{"n", 2}}}}}}));

  asio::io_context context;
  // context.run() is called on this thread, so each call must resume here, whichever thread did
  // the exchange.
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::string> finished;
  // The coroutine reads its captures through this closure, so the lambda must be a named object
  // that outlives context.run(). The id is a parameter by value and is copied into the coroutine's
  // own frame.
  auto call = [&](std::string id) -> asio::awaitable<void> {
    std::string token = kToken, secret = kSecret;  // no temporaries in a co_await (g++ 12)
    const Json status = co_await client.get_status(std::move(token), std::move(secret), id);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    finished.push_back(id + "=" + status.dump());
    // The slow reply is let go only once the fast one is in: it cannot have come first.
    if (id == "FAST") fake.control({{"action", "release"}, {"gate", "slow"}});
  };
  // asio::detached drops an exception from the task. A failed call shows only as an entry missing
  // from finished, which ElementsAre then reports.
  asio::co_spawn(context, call("SLOW"), asio::detached);
  asio::co_spawn(context, call("FAST"), asio::detached);
  context.run();

  EXPECT_THAT(finished, testing::ElementsAre(R"(FAST={"n":2})", R"(SLOW={"n":1})"));
}

TEST_F(SwitchBotClientTest, CancelledCallerEndsAtOnceWhileTheExchangeHangs) {
  fake.control(reply("queue", kStatusPath, {{"hold", "never"}}));
  // With a timeout of 60 s, an end within 2 s can only come from the cancellation.
  SwitchBotClient patient(options(60s));

  asio::io_context context;
  asio::cancellation_signal cancel;
  // Two levels: an empty optional means the handler never ran, a null pointer inside it means the
  // call ended with a value. The check after the loop requires neither to be the case.
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(context, patient.get_status(kToken, kSecret, "D1"),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, Json) { outcome = e; }));
  std::chrono::steady_clock::time_point cancelled_at;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // The loop keeps turning while the exchange is out.
        asio::steady_timer tick(context);
        // Cancels only once the fake has recorded the request, so that the exchange is really
        // under way. Waiting on a timer instead of sleeping leaves the loop free to run the other
        // task.
        while (fake.requests().empty()) {
          tick.expires_after(10ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
        cancelled_at = std::chrono::steady_clock::now();
        // Emitted from a task on the loop, hence on the same thread that runs the waiting call.
        cancel.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  context.run();

  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  ASSERT_TRUE(outcome.has_value() && *outcome);
  // An exception of another type is not caught here; it leaves the test body, and GoogleTest
  // reports it as a failure.
  try {
    std::rethrow_exception(*outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The abandoned exchange still hangs on its worker; the client goes on serving.
  EXPECT_EQ(run(patient.list_devices(kToken, kSecret)), Json::array());
}

struct ConnectionCase {
  const char* what;
  const char* cert;
  bool trust_test_ca;
  // A function instead of a string, because the table is built before any fake exists and the
  // address depends on the port of the fake that the test starts.
  std::string (*base)(const FakeSwitchBotApi&);
  const char* text;
  friend void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.what; }
};

// Not built on SwitchBotClientTest, whose fake and client are set up before the case's certificate
// and address could be applied.
class ConnectionFailure : public testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionFailure, SendsNothingAndSaysWhy) {
  const auto& c = GetParam();
  FakeSwitchBotApi fake(kToken, kSecret, c.cert);
  // An empty CA file name means that the test's CA is not handed to the client.
  SwitchBotClient client(
      {c.base(fake), c.trust_test_ca ? FakeSwitchBotApi::ca_file() : std::string(), 8000ms});

  const auto failure = failure_of<SwitchBotError>(client.list_devices(kToken, kSecret));
  ASSERT_TRUE(failure);
  EXPECT_THAT(failure->what(), StartsWith("SwitchBot API request failed: "));
  EXPECT_THAT(failure->what(), HasSubstr(c.text));
  // An empty record shows that each refusal came before the signed request went out, so the
  // credentials stayed with the client.
  EXPECT_EQ(fake.requests(), Json::array());
}

std::string fake_base(const FakeSwitchBotApi& fake) {
  return fake.api_base();
}
// Points at the port where the fake does listen, so the scheme is what must cause the refusal.
std::string plain_http_base(const FakeSwitchBotApi& fake) {
  return "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1.1";
}
// Takes the fake only to fit the signature of ConnectionCase::base.
std::string closed_port_base(const FakeSwitchBotApi&) {
  return "https://127.0.0.1:1/v1.1";
}

// In the second case the CA is trusted, which leaves the host name as the reason for the refusal.
// Each expected text names its own cause, so one refusal cannot pass for another.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ConnectionFailure,
    testing::Values(
        ConnectionCase{"untrusted CA", "server", false, fake_base, "certificate"},
        ConnectionCase{"certificate of another host", "other-host", true, fake_base,
                       "certificate subject name"},
        ConnectionCase{"plain HTTP", "server", true, plain_http_base, "must begin with https://"},
        ConnectionCase{"nothing listening", "server", true, closed_port_base, "connect"}));

TEST_F(SwitchBotClientTest, CredentialsThatWouldBreakTheHeadersAreNotSent) {
  // A CR LF would end the header and begin another, a bare LF can do the same, and a NUL ends a C
  // string early. The NUL is added as std::string(1, '\0') because appending the literal "\0"
  // would add nothing. failure_of() also checks that the refusal does not quote the token.
  for (const std::string& token :
       {std::string(kToken) + "\r\nX-Injected: 1", std::string(kToken) + "\n",
        std::string(kToken) + std::string(1, '\0')}) {
    const auto failure = failure_of<SwitchBotError>(client.list_devices(token, kSecret));
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->what(), HasSubstr("not sent"));
  }
  EXPECT_EQ(fake.requests(), Json::array());
}

TEST(ClientOptions, ComeFromTheDeploymentAndTheEnvironment) {
  // Tells an unset variable from one set to empty, so that each can be put back as it was. The
  // value is copied because a later setenv may invalidate the pointer from getenv.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto base = saved("TALVIQ_SWITCHBOT_API_BASE");
  const auto ca = saved("TALVIQ_SWITCHBOT_CA_FILE");

  ::unsetenv("TALVIQ_SWITCHBOT_API_BASE");
  ::setenv("TALVIQ_SWITCHBOT_CA_FILE", "", 1);
  // One variable is unset and the other empty: the address falls back to the deployment's host,
  // and the CA file stays empty.
  auto options = SwitchBotClientOptions::from_environment();
  EXPECT_EQ(options.api_base, "https://" + std::string(deployment::kSwitchbotApiHost) + "/v1.1");
  EXPECT_EQ(options.ca_file, "");
  EXPECT_EQ(options.timeout, 8000ms);

  ::setenv("TALVIQ_SWITCHBOT_API_BASE", "https://127.0.0.1:9443/v1.1/", 1);
  ::setenv("TALVIQ_SWITCHBOT_CA_FILE", "/tmp/ca.pem", 1);
  {
    const test::LogCapture log;
    options = SwitchBotClientOptions::from_environment();
    // The credentials go to that address: the user is told.
    EXPECT_THAT(log.str(), HasSubstr("[WARNING] [switchbot] API address from "
                                     "TALVIQ_SWITCHBOT_API_BASE: https://127.0.0.1:9443/v1.1"));
  }
  // The variable ended in "/", and the option comes out without it.
  EXPECT_EQ(options.api_base, "https://127.0.0.1:9443/v1.1");
  EXPECT_EQ(options.ca_file, "/tmp/ca.pem");

  // The environment belongs to the whole process, so later tests would see what is left in it. The
  // checks above are EXPECTs, which do not leave the test, so a failed one still gets here.
  for (const auto& [name, value] :
       {std::pair{"TALVIQ_SWITCHBOT_API_BASE", base}, std::pair{"TALVIQ_SWITCHBOT_CA_FILE", ca}}) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

// Variadic to match curl_easy_setopt, whose place it takes in CurlLibrary.
CURLcode refuse_every_option(CURL*, CURLoption, ...) {
  return CURLE_UNKNOWN_OPTION;
}

TEST(HttpsOnly, ALibcurlThatCannotPromiseItSendsNothing) {
  CurlLibrary lib{};
  // Only this entry is filled in, and the handle passed below is null, which the stub never looks
  // at. The refusal must therefore come from the option's error code alone, without any transfer.
  lib.easy_setopt = &refuse_every_option;  // as a libcurl older than 7.85 answers
  try {
    restrict_to_https(lib, nullptr);
    FAIL() << "accepted";
  } catch (const SwitchBotError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot limit requests to HTTPS"));
  }
}

}  // namespace
}  // namespace talviq
