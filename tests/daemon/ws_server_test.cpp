#include "daemon/bridge/ws_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async.hpp"
#include "daemon/ble/simulated_central.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/bridge/ws_handler.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_loop.hpp"

namespace talviq {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testing::UnorderedElementsAre;

constexpr DefaultToken use_tuple;  // where a read may end with the peer's close

// A WebSocket client written by hand, so that it can misbehave on purpose.
struct RawClient {
  explicit RawClient(asio::any_io_executor ex) : socket(std::move(ex)) {}

  asio::awaitable<std::string> handshake(std::uint16_t port, const char* origin = nullptr) {
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    std::string request =
        "GET /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    if (origin) request += std::string("Origin: ") + origin + "\r\n";
    request += "\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    const auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(pending),
                                                         "\r\n\r\n", use_tuple);
    std::string head = pending.substr(0, n);
    pending.erase(0, n);  // a frame may have come in the same read
    co_return head;
  }

  // A masked frame header declaring `length` bytes of text.
  asio::awaitable<void> send_header(std::uint16_t length) {
    std::string frame{"\x81\xfe"};
    frame.push_back(char(length >> 8));
    frame.push_back(char(length & 0xff));
    frame += std::string(4, '\0');  // mask key
    co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
  }

  // A masked text frame, with a zero mask key so that the payload goes as it is.
  asio::awaitable<void> send_text(const std::string& text) {
    std::string frame{"\x81"};
    frame.push_back(static_cast<char>(0x80 | text.size()));  // short messages only
    frame += std::string(4, '\0');
    frame += text;
    co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
  }

  // Reads until `pending` holds at least `size` bytes, or the peer stops.
  asio::awaitable<bool> fill(std::size_t size) {
    if (pending.size() < size) {
      co_await asio::async_read(socket, asio::dynamic_buffer(pending),
                                asio::transfer_at_least(size - pending.size()), use_tuple);
    }
    co_return pending.size() >= size;
  }

  // A masked control frame with a short payload.
  asio::awaitable<void> control(char opcode, const std::string& payload) {
    std::string frame{opcode};
    frame.push_back(static_cast<char>(0x80 | payload.size()));
    frame += std::string(4, '\0');
    frame += payload;
    co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
  }
  // Answers a ping, as every client does.
  asio::awaitable<void> pong(const std::string& payload) { co_await control('\x8a', payload); }

  // The next frame that is no ping, answering the pings on the way.
  asio::awaitable<std::pair<int, std::string>> read_answering_pings() {
    for (;;) {
      auto frame = co_await read_frame();
      if (frame.first != 9) co_return frame;
      co_await pong(frame.second);
    }
  }

  // The opcode and payload of the next frame; opcode -1 when none came.
  asio::awaitable<std::pair<int, std::string>> read_frame() {
    if (!co_await fill(2)) co_return std::pair{-1, std::string()};
    std::size_t header = 2;
    std::size_t length = pending[1] & 0x7f;
    if (length >= 126) {
      header = length == 126 ? 4 : 10;
      if (!co_await fill(header)) co_return std::pair{-1, std::string()};
      length = 0;
      for (std::size_t i = 2; i < header; ++i)
        length = length << 8 | static_cast<unsigned char>(pending[i]);
    }
    if (!co_await fill(header + length)) co_return std::pair{-1, std::string()};
    std::pair frame{pending[0] & 0x0f, pending.substr(header, length)};
    pending.erase(0, header + length);
    co_return frame;
  }

  // The close code of the next frame when it is a close frame, else 0.

  asio::awaitable<int> read_close_code() {
    if (pending.size() < 4) {
      co_await asio::async_read(socket, asio::dynamic_buffer(pending),
                                asio::transfer_at_least(4 - pending.size()), use_tuple);
    }
    if (pending.size() < 4 || (pending[0] & 0x0f) != 0x8) co_return 0;
    co_return static_cast<unsigned char>(pending[2]) << 8 | static_cast<unsigned char>(pending[3]);
  }

  tcp::socket socket;
  std::string pending;
};

// Waits on the loop until `done` holds; the server's work runs meanwhile.
asio::awaitable<void> until(std::function<bool()> done) {
  SteadyTimer tick(co_await asio::this_coro::executor);
  while (!done()) {
    tick.expires_after(1ms);
    co_await tick.async_wait();
  }
}

// Answers the server's pings until the connection ends.
asio::awaitable<void> answer_pings(RawClient& client) {
  for (auto frame = co_await client.read_frame(); frame.first != -1;
       frame = co_await client.read_frame()) {
    if (frame.first == 9) co_await client.pong(frame.second);
  }
}

class WsServerTest : public testing::Test {
 protected:
  WsServerTest() {
    timings.send_timeout = 100ms;
    timings.close_timeout = 500ms;
  }

  std::unique_ptr<WsServer> make_server(WsServer::Handler handler) {
    auto server = std::make_unique<WsServer>(context.get_executor(),
                                             OriginPolicy("https://train.example.com/t.html", ""),
                                             std::move(handler), timings);
    server->listen("127.0.0.1", 0);
    server->start();
    return server;
  }

  asio::io_context context;
  WsServerTimings timings;
};

TEST_F(WsServerTest, RefusesAForeignOriginBeforeTheUpgrade) {
  int handlers = 0;
  auto server = make_server([&](auto) -> asio::awaitable<void> {
    ++handlers;
    co_return;
  });
  std::vector<std::string> heads;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    for (const char* origin : {"https://evil.example", "https://train.example.com",
                               "http://localhost:3000", static_cast<const char*>(nullptr)}) {
      RawClient client(context.get_executor());
      heads.push_back(co_await client.handshake(server->port(), origin));
    }
    co_await server->close();
  }());
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_THAT(heads[0], StartsWith("HTTP/1.1 403 Forbidden"));
  EXPECT_THAT(heads[1], StartsWith("HTTP/1.1 101"));
  EXPECT_THAT(heads[2], StartsWith("HTTP/1.1 101"));
  EXPECT_THAT(heads[3], StartsWith("HTTP/1.1 101"));
  EXPECT_EQ(handlers, 3);
}

TEST_F(WsServerTest, CutsOffAClientThatStopsReading) {
  std::string failure;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    const auto chunk = std::make_shared<const std::string>(256 * 1024, 'x');
    try {
      for (int i = 0; i < 1000; ++i)
        c->send(chunk);  // 256 MB: more than any buffer
    } catch (const ConnectionClosed& e) {
      failure = e.what();
    }
    co_return;
  });
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient client(context.get_executor());
    co_await client.handshake(server->port());
    co_await server->close();  // returns once the handler has given up on the client
  }());
  EXPECT_FALSE(failure.empty());
}

// A client that stopped reading while its socket still has room falls behind no bound on
// what it is sent; it stops answering pings, though, and that cuts it off.
TEST_F(WsServerTest, DropsAClientThatAnswersNoPingWhileTheOtherStays) {
  timings.idle_timeout = 300ms;
  std::vector<std::string> ended;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    try {
      while (co_await c->receive()) {
      }
    } catch (const ConnectionClosed&) {
    }
    ended.push_back(c->peer());
  });
  std::string stalled_peer;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient stalled(context.get_executor()), live(context.get_executor());
    co_await stalled.handshake(server->port());
    co_await live.handshake(server->port());
    stalled_peer = "127.0.0.1:" + std::to_string(stalled.socket.local_endpoint().port());
    bool live_ended = false;
    asio::co_spawn(context, answer_pings(live), [&](std::exception_ptr) { live_ended = true; });
    co_await until([&] { return !ended.empty(); });
    // Several idle times later the live one is still there.
    SteadyTimer later(context.get_executor());
    later.expires_after(4 * timings.idle_timeout);
    co_await later.async_wait();
    co_await server->close();
    co_await until([&] { return live_ended; });
  }());
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], stalled_peer);
}

TEST_F(WsServerTest, EndsAConnectionWhoseMessageIsTooLarge) {
  timings.max_message_bytes = 1024;
  bool handler_ended = false;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    try {
      while (co_await c->receive()) {
      }
    } catch (const ConnectionClosed&) {
    }
    handler_ended = true;
  });
  int code = 0;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient client(context.get_executor());
    co_await client.handshake(server->port());
    co_await client.send_header(2048);
    code = co_await client.read_close_code();
    co_await server->close();
  }());
  EXPECT_EQ(code, 1009);  // message too big
  EXPECT_TRUE(handler_ended);
}

TEST_F(WsServerTest, ClosingTheServerSaysGoingAwayToEveryClient) {
  int handlers_ended = 0;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    while (co_await c->receive()) {
    }
    ++handlers_ended;
  });
  std::vector<int> codes;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient a(context.get_executor()), b(context.get_executor());
    co_await a.handshake(server->port());
    co_await b.handshake(server->port());
    asio::co_spawn(context, server->close(), asio::detached);
    codes.push_back(co_await a.read_close_code());
    codes.push_back(co_await b.read_close_code());
  }());
  EXPECT_THAT(codes, testing::ElementsAre(1001, 1001));
  EXPECT_EQ(handlers_ended, 2);
}

TEST_F(WsServerTest, AFailingHandlerClosesWithInternalError) {
  auto server = make_server([&](std::shared_ptr<ClientConnection>) -> asio::awaitable<void> {
    throw std::runtime_error("unusable command");
    co_return;
  });
  int code = 0;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient client(context.get_executor());
    co_await client.handshake(server->port());
    code = co_await client.read_close_code();
    co_await server->close();
  }());
  EXPECT_EQ(code, 1011);
}

// A client that waits for a long command hears nothing from it meanwhile, but answers the
// daemon's pings: it is not idle, and its reply comes however long the command takes.
TEST_F(WsServerTest, ACommandLongerThanTheIdleTimeKeepsItsClient) {
  timings.idle_timeout = 200ms;
  BleManager hub(context.get_executor(),
                 std::make_shared<SimulatedCentral>(context.get_executor()));
  auto server = make_server(
      [&](std::shared_ptr<ClientConnection> c) { return ws_handler(std::move(c), hub); });
  std::vector<std::pair<int, std::string>> frames;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient client(context.get_executor());
    co_await client.handshake(server->port());
    frames.push_back(co_await client.read_frame());  // the snapshot
    co_await client.send_text(R"({"cmd": "scan_pair", "duration": 0.6})");
    frames.push_back(co_await client.read_answering_pings());

    co_await server->close();
  }());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1],
            (std::pair<int, std::string>{1, R"({"event": "pair_candidates", "candidates": []})"}));
}

// While a client's command runs, only the start of its next message is read: the rest waits
// in the socket, and the message is taken up whole once the command has ended.
TEST_F(WsServerTest, TheNextMessageIsReadOnlyAsFarAsTheBudgetWhileACommandRuns) {
  timings.max_read_ahead_bytes = 1024;
  BleManager hub(context.get_executor(),
                 std::make_shared<SimulatedCentral>(context.get_executor()));
  auto server = make_server(
      [&](std::shared_ptr<ClientConnection> c) { return ws_handler(std::move(c), hub); });
  const std::string padded = R"({"cmd": "ping", "pad": ")" + std::string(40'000, 'x') + R"("})";
  std::size_t held_during_the_scan = 0;
  std::vector<std::pair<int, std::string>> frames;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient client(context.get_executor());
    co_await client.handshake(server->port());
    co_await client.read_frame();  // the snapshot
    co_await client.send_text(R"({"cmd": "scan_pair", "duration": 0.3})");
    co_await client.send_header(static_cast<std::uint16_t>(padded.size()));
    co_await asio::async_write(client.socket, asio::buffer(padded), asio::use_awaitable);
    SteadyTimer settle(context.get_executor(), 100ms);
    co_await settle.async_wait();
    held_during_the_scan = server->unfinished_bytes();
    frames.push_back(co_await client.read_frame());
    frames.push_back(co_await client.read_frame());
    co_await server->close();
  }());
  EXPECT_GT(held_during_the_scan, 0u);
  EXPECT_LE(held_during_the_scan, 1024u);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_THAT(frames[0].second, HasSubstr("pair_candidates"));
  EXPECT_EQ(frames[1].second, R"({"event": "pong"})");
}

TEST_F(WsServerTest, AClientTooFarBehindIsCutOffAtOnceWithPolicyViolation) {
  timings.max_backlog_messages = 4;
  timings.max_backlog_bytes = 16 << 20;
  timings.send_timeout = 10s;   // the bound acts, not the watchdog
  timings.close_timeout = 10s;  // the large message still on its way goes out before the close
  const test::LogCapture log;
  int sent = 0;
  std::string failure;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    try {
      // More than the sockets hold, so that it stays on its way while the rest queue up.
      c->send(std::make_shared<const std::string>(8 << 20, 'x'));
      for (; sent < 100; ++sent)
        c->send(std::make_shared<const std::string>("small"));
    } catch (const ConnectionClosed& e) {
      failure = e.what();
    }
    co_return;
  });
  std::vector<int> opcodes;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient client(context.get_executor());
    co_await client.handshake(server->port());
    co_await until([&] { return !failure.empty(); });  // cut off without any read
    for (auto frame = co_await client.read_frame(); frame.first != -1;
         frame = co_await client.read_frame()) {
      if (frame.first == 0) continue;  // the rest of the large message
      opcodes.push_back(frame.first);
      if (frame.first == 8) {
        opcodes.push_back(static_cast<unsigned char>(frame.second[0]) << 8 |
                          static_cast<unsigned char>(frame.second[1]));
        break;
      }
    }
    co_await server->close();
  }());
  EXPECT_THAT(failure, HasSubstr("too far behind"));
  // What the socket took at once went out; the fifth waiting message was one too many, and
  // the four waiting were dropped.
  const int written = sent - 4;
  ASSERT_GE(written, 0);
  std::vector<int> expected(1 + written, 1);
  expected.insert(expected.end(), {8, 1008});
  EXPECT_EQ(opcodes, expected);
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] WS client 127.0.0.1:"));
  EXPECT_THAT(log.str(), HasSubstr("cut off: it takes in too little of what it is sent"));
}

TEST_F(WsServerTest, ASendIsOnTheWireWhenItReturns) {
  // A broadcast goes through its clients one after the other without suspending: every
  // client has the event before the loop reads the next one, so nothing may wait for it.
  RawClient client(context.get_executor());
  std::size_t arrived = 0;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    const std::size_t before = client.socket.available();
    c->send(std::make_shared<const std::string>("touch"));
    arrived = client.socket.available() - before;
    while (co_await c->receive()) {
    }
  });
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    co_await client.handshake(server->port());
    co_await until([&] { return arrived != 0; });
    co_await server->close();
  }());
  EXPECT_EQ(arrived, 2u + 5u);  // the frame's header and its text
}

TEST_F(WsServerTest, AFrameTheSocketTookInPartIsFinishedBeforeAnyOther) {
  // More than a socket takes at once: it goes out in part, and the rest of it must come
  // before the next message and before the pong that Beast writes for the client's ping.
  const std::string large(8 << 20, 'x');
  timings.send_timeout = 10s;  // the client reads it slowly under the thread sanitizer
  bool sent = false;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    c->send(std::make_shared<const std::string>(large));
    c->send(std::make_shared<const std::string>("after"));
    sent = true;
    while (co_await c->receive()) {
    }
  });
  std::vector<std::pair<int, std::string>> frames;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient client(context.get_executor());
    co_await client.handshake(server->port());
    co_await until([&] { return sent; });
    co_await client.control('\x89', "p");  // a ping while the large frame is on its way
    for (int i = 0; i < 3; ++i)
      frames.push_back(co_await client.read_frame());
    co_await server->close();
  }());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].first, 1);
  EXPECT_TRUE(frames[0].second == large) << "the large message arrived changed";
  EXPECT_THAT(std::vector(frames.begin() + 1, frames.end()),
              UnorderedElementsAre(std::pair<int, std::string>{1, "after"},
                                   std::pair<int, std::string>{10, "p"}));
}

TEST_F(WsServerTest, AClientCutOffWithHalfAFrameOutStillEnds) {
  // Cut off by the watchdog while the tail of a frame and one of Beast's writes behind it are
  // both waiting for the socket: both must end, or the server never closes.
  bool ended = false;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    c->send(std::make_shared<const std::string>(8 << 20, 'x'));
    c->send(std::make_shared<const std::string>("after"));
    try {
      while (co_await c->receive()) {
      }
    } catch (const ConnectionClosed&) {
    }
    ended = true;
  });
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient client(context.get_executor());
    co_await client.handshake(server->port());
    co_await until([&] { return ended; });  // never reads: the watchdog acts
    co_await server->close();
  }());
  EXPECT_TRUE(ended);
}

TEST_F(WsServerTest, RefusesHandshakesBeyondTheClientLimit) {
  timings.max_clients = 2;
  const test::LogCapture log;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    while (co_await c->receive()) {
    }
  });
  std::vector<std::string> heads;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<RawClient>(context.get_executor()));
      heads.push_back(co_await clients.back()->handshake(server->port()));
    }
    co_await server->close();
  }());
  ASSERT_EQ(heads.size(), 5u);
  EXPECT_THAT(heads[1], StartsWith("HTTP/1.1 101"));
  for (std::size_t i = 2; i < heads.size(); ++i)
    EXPECT_THAT(heads[i], StartsWith("HTTP/1.1 503"));
  // A burst of refusals is one line and a count, not a line each.
  const std::string text = log.str();
  const std::string line = "WS client refused: 2 clients already";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

// A connection that never sends its upgrade request is closed after the handshake deadline,
// below the handshake limit too: silent connections cannot hold descriptors for long.
TEST_F(WsServerTest, AConnectionSilentPastTheHandshakeDeadlineIsClosed) {
  timings.handshake_timeout = 50ms;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    while (co_await c->receive()) {
    }
  });
  boost::system::error_code read;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    tcp::socket silent(context.get_executor());
    co_await silent.async_connect({asio::ip::make_address("127.0.0.1"), server->port()},
                                  asio::use_awaitable);
    char byte = 0;
    std::tie(read, std::ignore) =
        co_await silent.async_read_some(asio::buffer(&byte, 1), use_tuple);
    co_await server->close();
  }());
  EXPECT_EQ(read, asio::error::eof);
}

// Connections that never send their upgrade hold no more than the handshake limit: the oldest
// are closed, a client that speaks at once still gets in, and the log says so once.
TEST_F(WsServerTest, SilentConnectionsBeyondTheHandshakeLimitCloseTheOldest) {
  timings.max_handshakes = 4;
  const test::LogCapture log;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    while (co_await c->receive()) {
    }
  });
  std::string head;
  boost::system::error_code oldest_read;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<tcp::socket>> silent;
    for (int i = 0; i < 10; ++i) {
      silent.push_back(std::make_unique<tcp::socket>(context.get_executor()));
      co_await silent.back()->async_connect({asio::ip::make_address("127.0.0.1"), server->port()},
                                            asio::use_awaitable);
    }
    char byte = 0;
    std::tie(oldest_read, std::ignore) =
        co_await silent.front()->async_read_some(asio::buffer(&byte, 1), use_tuple);
    RawClient honest(context.get_executor());
    head = co_await honest.handshake(server->port());
    co_await server->close();
  }());
  EXPECT_EQ(oldest_read, asio::error::eof);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 101"));
  const std::string text = log.str();
  const std::string line = "WS handshakes: more than 4 at once; the oldest are closed";
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;  // written once
}

TEST_F(WsServerTest, HalfSentMessagesOfAllClientsShareOneLimit) {
  timings.max_unfinished_bytes = 64 * 1024;
  std::vector<std::size_t> received;
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    try {
      while (const auto message = co_await c->receive())
        received.push_back(message->size());
    } catch (const ConnectionClosed&) {
    }
  });
  int code = 0;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    RawClient a(context.get_executor()), b(context.get_executor());
    co_await a.handshake(server->port());
    co_await b.handshake(server->port());
    const std::string part(40 * 1024, 'x');
    co_await a.send_header(48 * 1024);
    co_await asio::async_write(a.socket, asio::buffer(part), asio::use_awaitable);
    co_await until([&] { return server->unfinished_bytes() == part.size(); });
    co_await b.send_header(48 * 1024);
    co_await asio::async_write(b.socket, asio::buffer(part), asio::use_awaitable);
    code = co_await b.read_close_code();  // 80 KiB held together: the second one goes
    const std::string rest(8 * 1024, 'x');
    co_await asio::async_write(a.socket, asio::buffer(rest), asio::use_awaitable);
    co_await until([&] { return received.size() == 1; });
    co_await server->close();
  }());
  EXPECT_EQ(code, 1013);  // try again later
  EXPECT_EQ(received, std::vector<std::size_t>{48 * 1024});
}

TEST_F(WsServerTest, ACloseCodePastTheDefinedOnesIsAProtocolError) {
  auto server = make_server([&](std::shared_ptr<ClientConnection> c) -> asio::awaitable<void> {
    try {
      while (co_await c->receive()) {
      }
    } catch (const ConnectionClosed&) {
    }
  });
  std::vector<int> codes;
  test::run_until_done(context, [&]() -> asio::awaitable<void> {
    for (const std::uint16_t sent : {5000, 65535, 4999}) {
      RawClient client(context.get_executor());
      co_await client.handshake(server->port());
      std::string frame{"\x88\x82", 2};  // close, masked, two bytes of code
      frame += std::string(4, '\0');
      frame.push_back(static_cast<char>(sent >> 8));
      frame.push_back(static_cast<char>(sent & 0xff));
      co_await asio::async_write(client.socket, asio::buffer(frame), asio::use_awaitable);
      codes.push_back(co_await client.read_close_code());
    }
    co_await server->close();
  }());
  EXPECT_EQ(codes, (std::vector<int>{1002, 1002, 4999}));  // a defined code is echoed
}

TEST_F(WsServerTest, ReportsATakenPort) {
  auto first = make_server([](auto) -> asio::awaitable<void> { co_return; });
  WsServer second(context.get_executor(), OriginPolicy(),
                  [](auto) -> asio::awaitable<void> { co_return; });
  EXPECT_THROW(second.listen("127.0.0.1", first->port()), std::runtime_error);
}

}  // namespace
}  // namespace talviq
