#include "daemon/bridge/motion_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "switchbot/switchbot_poller.hpp"
#include "tests/support/scripted_switchbot.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr const char* kCommon =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Access-Control-Request-Private-Network\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Cache-Control: no-cache, no-store\r\n";

std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

struct PathCase {
  const char* method;
  const char* target;
  const char* status;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.method << ' ' << c.target; }
};

class MotionRoutes : public testing::TestWithParam<PathCase> {};

TEST_P(MotionRoutes, AnswersByExactPath) {
  asio::io_context context;
  SwitchBotPoller poller(context.get_executor(), std::make_shared<test::ScriptedSwitchBot>());
  const auto& c = GetParam();
  const std::string response = motion_response(c.method, c.target, poller.motion_source().get());
  EXPECT_THAT(response, StartsWith(std::string("HTTP/1.1 ") + c.status + "\r\n"));
  EXPECT_THAT(response, Not(HasSubstr("Content-Length")));
}

INSTANTIATE_TEST_SUITE_P(Paths, MotionRoutes,
                         testing::Values(PathCase{"GET", "/motion", "200 OK"},
                                         PathCase{"GET", "/motion?x=1", "200 OK"},
                                         PathCase{"GET", "/health", "200 OK"},
                                         PathCase{"GET", "/healthz?probe", "200 OK"},
                                         PathCase{"GET", "/motion/", "404 Not Found"},
                                         PathCase{"GET", "/Motion", "404 Not Found"},
                                         PathCase{"GET", "/%6Dotion", "404 Not Found"},
                                         PathCase{"GET", "", "404 Not Found"},
                                         PathCase{"GET", "/", "404 Not Found"},
                                         PathCase{"OPTIONS", "/anything", "204 No Content"},
                                         PathCase{"OPTIONS", "/motion", "204 No Content"},
                                         PathCase{"POST", "/motion", "501 Not Implemented"},
                                         PathCase{"HEAD", "/motion", "501 Not Implemented"}));

TEST(MotionResponse, WritesExactHeadersAndBodies) {
  asio::io_context context;
  SwitchBotPoller poller(context.get_executor(), std::make_shared<test::ScriptedSwitchBot>());
  poller.configure("t", "s", "\xe3\x82\xbb\xe3\x83\xb3\xe3\x82\xb5", true);
  const auto* source = poller.motion_source().get();

  EXPECT_EQ(motion_response("GET", "/motion", source),
            std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n") +
                kCommon + "Connection: close\r\n\r\n" +
                R"({"detected": false, "last_motion_ts": 0, "last_motion_rising_ts": 0, )"
                R"("last_poll_ts": 0, "last_error": null, "device_id": ")"
                "\xe3\x82\xbb\xe3\x83\xb3\xe3\x82\xb5"
                R"(", "device_name": null, "battery": null, "enabled": true})");
  EXPECT_EQ(motion_response("GET", "/health", source),
            std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n") + kCommon +
                "Connection: close\r\n\r\nok");
  const std::string not_found = motion_response("GET", "/nope", source);
  EXPECT_EQ(not_found, std::string("HTTP/1.1 404 Not Found\r\n") + kCommon +
                           "Connection: close\r\n\r\n{\"error\":\"not found\"}");
  EXPECT_EQ(body_of(not_found).size(), 21u);
  EXPECT_EQ(motion_response("OPTIONS", "/x", source),
            std::string("HTTP/1.1 204 No Content\r\n") + kCommon + "Connection: close\r\n\r\n");
}

TEST(MotionResponse, SaysNotReadyBeforeADaemonRunExists) {
  EXPECT_EQ(body_of(motion_response("GET", "/motion", nullptr)),
            R"({"detected": false, "last_error": "daemon not ready"})");
}

std::string exchange(std::uint16_t port, const std::string& request) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(response), ec);  // until the server closes
  return response;
}

TEST(MotionHttpServer, ServesOneRequestPerConnectionAndFreesItsPort) {
  asio::io_context context;
  SwitchBotPoller poller(context.get_executor(), std::make_shared<test::ScriptedSwitchBot>());
  poller.configure("t", "s", "D9", false);
  auto server = start_http_server(poller.motion_source(), "127.0.0.1", 0);

  const std::uint16_t port = server->port();

  const std::string motion = exchange(port, "GET /motion HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(motion, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(body_of(motion), HasSubstr(R"("device_id": "D9")"));
  EXPECT_EQ(body_of(exchange(port, "GET /healthz HTTP/1.0\r\n\r\n")), "ok");
  EXPECT_THAT(exchange(port, "POST /motion HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
              StartsWith("HTTP/1.1 501"));
  EXPECT_EQ(exchange(port, "garbage\r\n\r\n"), "");  // unparsable: closed without an answer

  server->shutdown();
  server->shutdown();  // a second shut-down changes nothing
  // Bound again at once, as a new run of the control panel does.
  auto again = std::make_unique<MotionHttpServer>("127.0.0.1", port);
  EXPECT_EQ(body_of(exchange(port, "GET /health HTTP/1.1\r\n\r\n")), "ok");
}

TEST(MotionHttpServer, FailsBeforeAnyThreadWhenThePortIsTaken) {
  MotionHttpServer first("127.0.0.1", 0);
  try {
    MotionHttpServer second("127.0.0.1", first.port());
    FAIL() << "bound twice";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot listen on http://127.0.0.1:"));
    EXPECT_THAT(e.what(), HasSubstr(": bind: "));  // names the step that failed
  }
}

}  // namespace
}  // namespace talviq
