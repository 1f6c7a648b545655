/*
 * The log's event stream is read over real TCP connections, to check its format, its replay of
 * held lines, the hiding of credentials and the limits on clients. A line goes from logger into
 * ring, from there through the HTTP server to each Reader, which gathers the raw response as text.
 * The server has to work on a thread of its own, as the test thread blocks while it reads. Its own
 * messages about clients it cuts off are looked up in the process-wide ring, apart from the
 * streamed one.
 */
#include "daemon/bridge/log_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "core/log_ring.hpp"
#include "daemon/bridge/motion_http.hpp"
#include "switchbot/switchbot_poller.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_switchbot.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::ip::tcp::socket;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Only a server that never sends or closes makes a test wait this long.
constexpr auto kGuard = 10s;

int count(const std::string& text, std::string_view part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// A log stream reader over a real socket.
class Reader {
 public:
  // Each extra header must bring its own line end, because the blank line that closes the request
  // follows directly.
  Reader(std::uint16_t port, std::string extra_headers = {}, int receive_buffer = 0)
      : socket_(context_) {
    // The socket is opened by hand so that the receive buffer can be set before connecting: TCP
    // settles its window scaling during the handshake, and a later change may not shrink the
    // window as intended.
    socket_.open(asio::ip::tcp::v4());
    if (receive_buffer) {
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
    }
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET /api/log HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\n" + extra_headers + "\r\n";
    asio::write(socket_, asio::buffer(request));
  }

  // Reads until `part` has arrived; false when the server closed first or the guard ran out.
  bool read_until(std::string_view part) {
    // The search covers everything received so far, so text that came earlier matches at once.
    // Clear received first to wait for something new.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (received.find(part) == std::string::npos) {
      if (closed || std::chrono::steady_clock::now() > deadline || !read_some(100ms)) return false;
    }
    return true;
  }

  // True once the server has closed the connection, within the guard.
  bool read_until_closed() {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!closed && std::chrono::steady_clock::now() < deadline)
      read_some(100ms);
    return closed;
  }

  std::string received;
  bool closed = false;

 private:
  // Returns true also when nothing came within the wait, which leaves it to the callers to go on
  // until their own deadline. False means that the connection is over, whether closed in order (0)
  // or broken (below 0).
  bool read_some(std::chrono::milliseconds wait) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return true;
    char chunk[65536];
    const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    received.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  asio::io_context context_;
  Socket socket_;
};

class LogStream : public testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so tests ask the server for the real one.
  std::unique_ptr<MotionHttpServer> serve(LogStreamLimits limits = {}) {
    HttpSources sources(poller.motion_source());
    sources.log = ring;
    MotionHttpLimits all;
    all.log_stream = limits;
    return std::make_unique<MotionHttpServer>("127.0.0.1", 0, sources, all);
  }

  asio::io_context context;
  SwitchBotPoller poller{context.get_executor(), std::make_shared<test::ScriptedSwitchBot>()};
  std::shared_ptr<LogRing> ring = std::make_shared<LogRing>();
  // Built from ring, so it has to be declared after it.
  spdlog::logger logger{"ring", ring};
  test::LogCapture log{spdlog::level::info};
};

// Of 250 held lines a new reader gets the latest 200, so the replay starts at id 51. The ids
// number the lines from 1, which is why line and id agree here.
TEST_F(LogStream, SendsTheHeldLinesFirstThenEachNewOneWithoutCredentials) {
  logger.set_pattern("%v");
  for (int i = 1; i <= 250; ++i)
    logger.info("line {}", i);
  // The token and secret are set before the server is made; they are the words that must arrive as
  // [hidden].
  poller.configure("tok3n", "s3cret", "D1", false);
  auto server = serve();

  Reader reader(server->port());
  ASSERT_TRUE(reader.read_until("data: line 250\n\n"));
  EXPECT_THAT(reader.received, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream"));
  EXPECT_THAT(reader.received, Not(HasSubstr("Access-Control-Allow-Origin")));
  EXPECT_EQ(count(reader.received, "data: "), 200);
  EXPECT_THAT(reader.received, HasSubstr("\r\n\r\nretry: 2000\n\nid: 51\ndata: line 51\n\n"));

  // A line break inside a log line would end the event's data early, so each part is sent in its
  // own data field under one id.
  logger.warn("line 251 with tok3n and s3cret\n  and a trace line");
  ASSERT_TRUE(reader.read_until("trace line\n\n"));
  EXPECT_THAT(reader.received, HasSubstr("id: 251\ndata: line 251 with [hidden] and [hidden]\n"
                                         "data:   and a trace line\n\n"));

  // A browser that comes back says which line it saw last, and gets those after it.
  Reader again(server->port(), "Last-Event-ID: 248\r\n");
  ASSERT_TRUE(again.read_until("id: 251\n"));
  EXPECT_EQ(count(again.received, "data: line"), 3);

  server->shutdown();
  EXPECT_TRUE(reader.read_until_closed());
}

// With room for one stream, the newcomer wins and the older connection is closed, so a page that
// reloads is not locked out by its own stale stream.
TEST_F(LogStream, ANewStreamBeyondTheBoundClosesTheOldest) {
  logger.info("hello");
  auto server = serve({.max_streams = 1});
  Reader first(server->port());
  ASSERT_TRUE(first.read_until("hello"));
  Reader second(server->port());
  ASSERT_TRUE(second.read_until("hello"));
  EXPECT_TRUE(first.read_until_closed());
  logger.info("still here");
  EXPECT_TRUE(second.read_until("still here"));
}

struct Stall {
  const char* name;
  LogStreamLimits limits;
  const char* why;
  // GoogleTest uses this to print the parameter by name; without it the struct would appear as raw
  // bytes.
  friend void PrintTo(const Stall& s, std::ostream* os) { *os << s.name; }
};

class StalledReader : public LogStream, public testing::WithParamInterface<Stall> {};

// A reader that stops taking data holds a bounded backlog, then is cut off; the stream goes
// on for the others.
TEST_P(StalledReader, IsCutOffOnceTooFarBehind) {
  auto server = serve(GetParam().limits);
  // The small receive buffer fills quickly, after which the server can send no more to this
  // client. It reads nothing until it has been cut off.
  Reader stalled(server->port(), {}, 4096);
  Reader healthy(server->port());
  logger.info("first");
  ASSERT_TRUE(healthy.read_until("first"));

  const auto process_ring = process_log_ring();
  // Starting from the next sequence number keeps lines of an earlier case from being taken for
  // this one's.
  const auto seen_from = process_ring->next_seq();
  const auto cut_off = [&] {
    for (const auto& line : process_ring->since(seen_from)) {
      if (line.text.find("Log stream client") != std::string::npos &&
          line.text.find(GetParam().why) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const std::string filler(3000, 'x');
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  for (int i = 0; !cut_off() && std::chrono::steady_clock::now() < deadline; ++i) {
    logger.info("{} {}", i, filler);
    // Reading every 50 lines keeps this client under the backlog limit of 100 in the first case;
    // otherwise it could be cut off too. Clearing the text keeps memory and search time small.
    if (i % 50 == 0) {  // the healthy reader keeps up
      healthy.read_until(std::to_string(i) + " x");
      healthy.received.clear();
    }
  }
  ASSERT_TRUE(cut_off());
  EXPECT_TRUE(stalled.read_until_closed());
  logger.info("after the cut");
  EXPECT_TRUE(healthy.read_until("after the cut"));
}

// Each case is meant to meet one limit. The first allows a backlog of 100 lines; the second raises
// the bounds to a million lines and 1 GiB (1 << 30 bytes), so that the 300 ms send time-out is
// reached first.
INSTANTIATE_TEST_SUITE_P(
    Bounds, StalledReader,
    testing::Values(Stall{"backlog", {.max_backlog_lines = 100}, "too far behind"},
                    Stall{"time",
                          {.max_backlog_lines = 1'000'000,
                           .max_backlog_bytes = std::size_t(1) << 30,
                           .send_timeout = 300ms},
                          "it took no data for 300 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talviq
