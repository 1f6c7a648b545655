// Load for the /motion endpoint: N connections at once, each connect, GET /motion, read to the
// end, close, and again, for a number of seconds.
//
//   talviq-bench-motion-load [--connections 16] [--seconds 3] [--port 8802]
//                            [--realtime PRIORITY]
//
// Prints one line of JSON: requests answered with 200, failures, requests per second and the
// tool's own CPU time (to tell whether it, rather than the server, was the limit).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "bench_common.hpp"

namespace {

constexpr int kMaxConnections = 256;
constexpr char kRequest[] = "GET /motion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct Connection {
  int fd = -1;
  bool sent = false;
  bool ok = false;  // the status line said 200
  std::size_t got = 0;
};

int epfd = -1;
sockaddr_in server{};
Connection connections[kMaxConnections];
long answered = 0, failed = 0;

void open_connection(int index) {
  Connection& c = connections[index];
  c = Connection{};
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The server closes first; an abortive close on this side then spares both ends the FIN
  // exchange, and the kernel's share of it would otherwise make this tool the limit.
  const linger abort_on_close{1, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0 &&
      errno != EINPROGRESS) {
    std::fprintf(stderr, "motion-load: connect: %s\n", std::strerror(errno));
    std::exit(1);
  }
  // Over loopback the handshake is usually done by now: send at once, and wait for writability
  // only when it is not.
  c.sent = send(c.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1;
  epoll_event ev{};
  ev.events = c.sent ? EPOLLIN : EPOLLIN | EPOLLOUT;
  ev.data.u32 = static_cast<std::uint32_t>(index);
  epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
}

void finish(int index, bool success) {
  Connection& c = connections[index];
  close(c.fd);
  c.fd = -1;
  if (success) {
    ++answered;
  } else {
    ++failed;
  }
}

void on_ready(int index, std::uint32_t events) {
  Connection& c = connections[index];
  if (!c.sent) {
    if (events & (EPOLLERR | EPOLLHUP)) return finish(index, false);
    if (!(events & EPOLLOUT)) return;
    if (send(c.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1)
      return finish(index, false);
    c.sent = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(index);
    epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
    return;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) return finish(index, false);
    if (n == 0) return finish(index, c.ok);
    if (c.got == 0)
      c.ok = std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    c.got += static_cast<std::size_t>(n);
  }
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 16;
  double seconds = 3;
  int port = 8802;
  int realtime = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--connections") {
      count = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (name == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (name == "--realtime") {
      realtime = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "motion-load: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (count < 1 || count > kMaxConnections) return 2;
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  epfd = epoll_create1(EPOLL_CLOEXEC);
  bench::set_realtime(realtime);
  const double cpu_start = cpu_seconds();
  const std::int64_t start = bench::now_ns();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
  for (int i = 0; i < count; ++i)
    open_connection(i);
  epoll_event events[kMaxConnections];
  std::int64_t now = start;
  while (now < end) {
    const int n = epoll_wait(epfd, events, kMaxConnections, 100);
    for (int k = 0; k < n; ++k) {
      const int index = static_cast<int>(events[k].data.u32);
      if (connections[index].fd < 0) continue;
      on_ready(index, events[k].events);
      if (connections[index].fd < 0) open_connection(index);
    }
    now = bench::now_ns();
  }
  bench::set_realtime(0);
  const double elapsed = static_cast<double>(now - start) / 1e9;
  std::printf(
      "{\"connections\": %d, \"seconds\": %.3f, \"answered\": %ld, \"failed\": %ld, "
      "\"per_second\": %.0f, \"cpu_s\": %.3f}\n",
      count, elapsed, answered, failed, static_cast<double>(answered) / elapsed,
      cpu_seconds() - cpu_start);
  return failed > answered ? 1 : 0;
}
