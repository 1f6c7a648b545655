// Whatever a local program sends to the motion endpoint, the real server on a port of its own:
// every connection gets a whole HTTP response and a close, and the server goes on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/bridge/motion_http.hpp"
#include "fuzz/fuzz_support.hpp"
#include "switchbot/switchbot_poller.hpp"
#include "tests/support/scripted_switchbot.hpp"

using namespace talviq;

namespace {

std::unique_ptr<MotionHttpServer> g_server;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "motion endpoint: %s %s\n", what, detail.c_str());
  std::abort();
}

using Deadline = std::chrono::steady_clock::time_point;

// libFuzzer's SIGALRM, armed by -timeout, interrupts whichever call the main thread is in:
// that is not the server's doing, so every call here goes on after EINTR.
bool wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready == 1;
  }
}

void connect_to_server(int fd, Deadline deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
  if (errno != EINTR) fail("connect:", std::strerror(errno));
  // An interrupted connect goes on in the kernel: its end shows as the socket turning writable.
  if (!wait_for(fd, POLLOUT, deadline)) fail("connect: no answer within 5 s");
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) fail("connect:", std::strerror(error));
}

// The whole response, read until the server closes; aborts when it does not answer in time.
std::string exchange(const std::uint8_t* data, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket:", std::strerror(errno));
  // Closed with a reset, so that thousands of connections a second leave no local port
  // waiting out TIME_WAIT.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  connect_to_server(fd, deadline);
  // The server may answer and close before all is sent (a refused header): not a fault.
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) fail("no answer within 5 s", reply);
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, or reset after the answer
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  fuzz::private_config_home();
  static boost::asio::io_context context;
  static SwitchBotPoller poller(context.get_executor(),
                                std::make_shared<test::ScriptedSwitchBot>());
  poller.configure("t", "s", "D1", true);
  g_server = std::make_unique<MotionHttpServer>("127.0.0.1", 0, poller.motion_source());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply = exchange(data, size);
  // A reset before anything came is the endpoint giving up on input it could not take in
  // time; otherwise what came must be a response.
  if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) fail("not a response:", reply);
  return 0;
}
