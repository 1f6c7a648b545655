/*
 * Checks the motion endpoint at two levels. Calls to motion_response compare the reply text for a
 * method and target with no socket involved, and the MotionHttpServer tests talk to a real
 * listener on a loopback port that the kernel picks. The socket tests share connect_to, exchange
 * and read_until_closed, which use blocking calls, so their io_context is never run and serves
 * just to construct sockets. A reply carries no length, so the close of the connection marks its
 * end, and the server tests wait for that close before they judge what came.
 */
#include "daemon/bridge/motion_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <utility>

#include "switchbot/switchbot_poller.hpp"
#include "tests/support/scripted_switchbot.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Header block shared by the expected replies, the 400 ones included. Those replies are compared
// as whole strings, so the order and spelling of these lines count as much as their presence.
constexpr const char* kCommon =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Access-Control-Request-Private-Network\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Cache-Control: no-cache, no-store\r\n";

// The body starts four characters after the start of the first blank line. The text must hold such
// a line: without one, find gives npos, the sum wraps to 3, and the caller gets a tail of the
// input instead of a body.
std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

struct PathCase {
  const char* method;
  const char* target;
  const char* status;
  // GoogleTest finds this through argument-dependent lookup and prints, say, "GET /motion" for a
  // failing case instead of the raw bytes of the struct.
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.method << ' ' << c.target; }
};

class MotionRoutes : public testing::TestWithParam<PathCase> {};

TEST_P(MotionRoutes, AnswersByExactPath) {
  asio::io_context context;
  // The context is never run here, so no poll takes place and the source keeps the state it was
  // built with.
  SwitchBotPoller poller(context.get_executor(), std::make_shared<test::ScriptedSwitchBot>());
  const auto& c = GetParam();
  const std::string response = motion_response(c.method, c.target, poller.motion_source().get());
  EXPECT_THAT(response, StartsWith(std::string("HTTP/1.1 ") + c.status + "\r\n"));
  // With no length given, a client can tell the end of the body only by the close, which is why
  // the replies also say "Connection: close".
  EXPECT_THAT(response, Not(HasSubstr("Content-Length")));
}

// The query is cut off before the path is compared, so "/motion?x=1" matches. After that the match
// is literal: a trailing slash, a capital letter or a percent-encoded "m" (%6D) each give 404.
// OPTIONS gets 204 even for a path that is not served, while POST and HEAD get 501 on one that is.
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

  // The expected body mixes raw and ordinary literals because a raw string would keep \xe3 as four
  // characters instead of one byte.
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
  // The 404 reply has a JSON body but no Content-Type line, unlike the 200 and 501 replies.
  const std::string not_found = motion_response("GET", "/nope", source);
  EXPECT_EQ(not_found, std::string("HTTP/1.1 404 Not Found\r\n") + kCommon +
                           "Connection: close\r\n\r\n{\"error\":\"not found\"}");
  // Counts the body on its own: two braces, "error" with its quotes (7), the colon and "not found"
  // with its quotes (11) make 21, so a trailing newline would show up here.
  EXPECT_EQ(body_of(not_found).size(), 21u);
  EXPECT_EQ(motion_response("OPTIONS", "/x", source),
            std::string("HTTP/1.1 204 No Content\r\n") + kCommon + "Connection: close\r\n\r\n");
  EXPECT_EQ(motion_response("POST", "/motion", source),
            std::string("HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain\r\n") + kCommon +
                "Connection: close\r\n\r\nunsupported method\n");
  EXPECT_EQ(motion_response("HEAD", "/motion", source),
            std::string("HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain\r\n") + kCommon +
                "Connection: close\r\n\r\n");  // the headers alone
}

TEST(MotionResponse, SaysNotReadyBeforeADaemonRunExists) {
  // A null source is a valid argument and yields a fixed two-field object in place of the full
  // record. Only the body is compared, so this test does not pin the status line.
  EXPECT_EQ(body_of(motion_response("GET", "/motion", nullptr)),
            R"({"detected": false, "last_error": "daemon not ready"})");
}

using Socket = asio::ip::tcp::socket;

// Only a server that never closes makes a test wait this long.
constexpr std::chrono::milliseconds kGuard{5'000};

// Connects synchronously and throws when the connection is refused. The kernel can complete a
// connection from the listen queue, so a return does not prove that the server has accepted it
// yet. The socket refers to the context, which must outlive it.
Socket connect_to(asio::io_context& context, std::uint16_t port) {
  Socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Everything the server sends until it closes; nothing when the guard runs out first.
std::optional<std::string> read_until_closed(Socket& socket) {
  std::string received;
  char chunk[4096];
  for (;;) {
    // Waiting in poll first keeps the blocking recv from hanging the test. The guard starts anew
    // for each chunk, so it limits one silence and not the whole reply. A hang-up or error also
    // wakes poll, and recv then tells which it was.
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kGuard.count())) != 1) return std::nullopt;
    const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    // A reset counts as a close: a server that closes while request bytes are still unread in its
    // socket makes the kernel send a reset instead of an orderly end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return received;
    if (n < 0) return std::nullopt;
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

// Without anything to read: the server neither answered nor closed.
bool still_waiting(Socket& socket) {
  // A close makes the socket readable too, so a result of 0 rules out both data and a close. The
  // zero timeout means this looks at the present moment only and does not wait for either.
  pollfd ready{socket.native_handle(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 0;
}

std::string exchange(std::uint16_t port, const std::string& request, bool half_close = false) {
  asio::io_context context;
  Socket socket = connect_to(context, port);
  asio::write(socket, asio::buffer(request));
  // Ends the sending direction only. The server sees the end of the input, while its answer can
  // still come back on the same socket.
  if (half_close) socket.shutdown(Socket::shutdown_send);
  // The placeholder keeps a guard that ran out apart from an empty string, which means that the
  // server closed without an answer.
  return read_until_closed(socket).value_or("(not closed)");
}

TEST(MotionHttpServer, ServesOneRequestPerConnectionAndFreesItsPort) {
  asio::io_context context;
  SwitchBotPoller poller(context.get_executor(), std::make_shared<test::ScriptedSwitchBot>());
  poller.configure("t", "s", "D9", false);
  // Port 0 lets the kernel choose a free port, so parallel test runs do not collide; port() tells
  // which one it was.
  auto server = start_http_server(poller.motion_source(), "127.0.0.1", 0);

  const std::uint16_t port = server->port();

  const std::string motion = exchange(port, "GET /motion HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(motion, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(body_of(motion), HasSubstr(R"("device_id": "D9")"));
  // HTTP/1.0 without a Host header is accepted, and /healthz gives the same body as /health.
  EXPECT_EQ(body_of(exchange(port, "GET /healthz HTTP/1.0\r\n\r\n")), "ok");
  EXPECT_THAT(exchange(port, "POST /motion HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
              StartsWith("HTTP/1.1 501"));

  server->shutdown();
  server->shutdown();  // a second shut-down changes nothing
  // Bound again at once, as a new run of the control panel does.
  auto again = std::make_unique<MotionHttpServer>("127.0.0.1", port);
  EXPECT_EQ(body_of(exchange(port, "GET /health HTTP/1.1\r\n\r\n")), "ok");
}

TEST(MotionHttpServer, FailsBeforeAnyThreadWhenThePortIsTaken) {
  MotionHttpServer first("127.0.0.1", 0);
  // The port differs from run to run, so the message is checked in two pieces around it. FAIL
  // records the failure and returns rather than throwing, so the handler below cannot swallow it.
  try {
    MotionHttpServer second("127.0.0.1", first.port());
    FAIL() << "bound twice";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot listen on http://127.0.0.1:"));
    EXPECT_THAT(e.what(), HasSubstr(": bind: "));  // names the step that failed
  }
}

struct Malformed {
  const char* name;
  std::string request;
  bool half_close = false;  // the client sends no more but waits for the answer
  friend void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }
};

class MotionMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(MotionMalformed, GetsBadRequestThenTheClose) {
  // A new server for each case, so that one bad request cannot influence the next.
  MotionHttpServer server("127.0.0.1", 0);
  EXPECT_EQ(exchange(server.port(), GetParam().request, GetParam().half_close),
            std::string("HTTP/1.1 400 Bad Request\r\n") + kCommon + "Connection: close\r\n\r\n");
}

// "cut_short" needs the half-close: with the sending side open the server would go on waiting for
// the rest, and at its time limit it closes without any answer. An oversized header also gets the
// plain 400. The lambda turns the name field into the test name, so names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, MotionMalformed,
    testing::Values(Malformed{"request_line", "garbage\r\n\r\n"},
                    Malformed{"version", "GET /motion HTTP/1.1 x\r\n\r\n"},
                    Malformed{"header_without_colon", "GET /motion HTTP/1.1\r\nno colon\r\n\r\n"},
                    Malformed{"content_length",
                              "POST /motion HTTP/1.1\r\nContent-Length: x\r\n\r\n"},
                    Malformed{"header_too_large", "GET /motion HTTP/1.1\r\nX: " +
                                                      std::string(20'000, 'a') + "\r\n\r\n"},
                    Malformed{"cut_short", "GET /motion HT", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MotionHttpServer, DropsARequestNotCompleteInTime) {
  MotionHttpServer server("127.0.0.1", 0, nullptr,
                          MotionHttpLimits{.request_timeout = std::chrono::milliseconds(100)});
  asio::io_context context;
  std::vector<Socket> slow;
  // Three stages of an unfinished request: nothing sent, a request line cut in the middle, and
  // headers that lack the final blank line. They are all opened before the first read, so their
  // 100 ms limits run side by side.
  for (const std::string sent : {"", "GET /mot", "GET /motion HTTP/1.1\r\nHost: x\r\n"}) {
    slow.push_back(connect_to(context, server.port()));
    asio::write(slow.back(), asio::buffer(sent));
  }
  for (auto& socket : slow) {
    // An optional without a value is not equal to "", so a server that never closes fails here
    // once the guard runs out.
    EXPECT_EQ(read_until_closed(socket), "");  // closed, without an answer
  }
  EXPECT_EQ(body_of(exchange(server.port(), "GET /health HTTP/1.1\r\n\r\n")), "ok");
}

// The first part is most often read on its own, at accept, and the rest must join it.
TEST(MotionHttpServer, AnswersARequestThatArrivesInParts) {
  MotionHttpServer server("127.0.0.1", 0);
  asio::io_context context;
  // The cuts fall inside a header name, inside a body of known length ("a" then "bc" for 3 bytes)
  // and inside the end of a chunked body. Both POST requests are read to their end although the
  // answer is 501.
  const std::pair<std::string, std::string> requests[] = {
      {"GET /health HTTP/1.1\r\nHo", "st: x\r\n\r\n"},
      {"POST /motion HTTP/1.1\r\nContent-Length: 3\r\n\r\na", "bc"},
      {"POST /motion HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "\r\n"}};
  for (const auto& [first, rest] : requests) {
    Socket socket = connect_to(context, server.port());
    asio::write(socket, asio::buffer(first));
    // Makes two separate reads likely, not certain. The expected reply is the same if both parts
    // arrive together.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server's turn
    asio::write(socket, asio::buffer(rest));
    const auto reply = read_until_closed(socket);
    ASSERT_TRUE(reply) << first;
    EXPECT_THAT(*reply, StartsWith(first.starts_with("GET") ? "HTTP/1.1 200" : "HTTP/1.1 501"));
  }
}

TEST(MotionHttpServer, ANewConnectionBeyondTheBoundClosesTheOldest) {
  MotionHttpServer server("127.0.0.1", 0, nullptr, MotionHttpLimits{.max_connections = 2});
  asio::io_context context;
  std::vector<Socket> idle;
  // With a bound of 2, the third connection closes idle[0] and the fourth closes idle[1]. The
  // health request below is the fifth and closes idle[2], which leaves idle[3] as the one
  // survivor.
  for (int i = 0; i < 4; ++i)
    idle.push_back(connect_to(context, server.port()));

  // Served at once, however many clients sit idle.
  EXPECT_EQ(body_of(exchange(server.port(), "GET /health HTTP/1.1\r\n\r\n")), "ok");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_until_closed(idle[i]), "") << "idle connection " << i;
  }
  // Comes after the three reads on purpose: still_waiting does not wait, so it says something only
  // once the other closes have been seen.
  EXPECT_TRUE(still_waiting(idle[3]));  // the newest stays within the bound
}

TEST(MotionHttpServer, ShutDownClosesWaitingConnectionsAndFreesThePort) {
  auto server = std::make_unique<MotionHttpServer>("127.0.0.1", 0);
  const std::uint16_t port = server->port();
  asio::io_context context;
  Socket idle = connect_to(context, port);
  Socket half = connect_to(context, port);
  asio::write(half, asio::buffer(std::string("GET /motion HTTP/1.1\r\n")));
  // Both are open on the server's side before it shuts down.
  EXPECT_EQ(body_of(exchange(port, "GET /health HTTP/1.1\r\n\r\n")), "ok");

  server->shutdown();
  EXPECT_EQ(read_until_closed(idle), "");
  EXPECT_EQ(read_until_closed(half), "");
  // The first server object still exists at this point, so it must be shutdown() that releases the
  // port and not the destructor.
  MotionHttpServer again("127.0.0.1", port);
  EXPECT_EQ(body_of(exchange(port, "GET /health HTTP/1.1\r\n\r\n")), "ok");
}

}  // namespace
}  // namespace talviq
