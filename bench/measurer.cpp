// The measuring end of the BlueZ bench: a second subscriber on the bus that sees the same
// notifications as the program under test, and WebSocket clients of that program.
//
//   talviq-bench-measurer --count N --first SEQ [--clients 4] [--timeout SECONDS]
//                         [--realtime PRIORITY]
//
// A touch carries its sequence number in its bytes: b2 and b3 the low 16 bits, b0 the next 4.
// Each notification is stamped (CLOCK_MONOTONIC) as it comes off the bus, each device_touch
// frame as it comes off a client's socket; the added latency of one (event, client) pair is the
// difference. Sequence numbers first .. first + N - 1 are expected.
// It prints "ready" once its clients are connected and its match is in place, then one line of
// JSON when every pair has arrived (or has had its chance), and exits when stdin closes, so that
// its clients leave only after the caller has closed its measuring window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.hpp"

namespace {

constexpr int kMaxClients = 16;
constexpr std::int64_t kGraceNs = 1'000'000'000;  // for the last frames once the bus is done

struct Options {
  int count = 1000;
  int first = 0;
  int clients = 4;
  double timeout_s = 30;
  int port = 8801;
  int realtime = 0;  // SCHED_FIFO priority while measuring; 0 = normal
};

struct WsClient {
  int fd = -1;
  std::vector<char> in;
  std::vector<std::int64_t> at;  // receive time per event, 0 = not yet
  int received = 0;
};

Options options;
std::vector<std::int64_t> bus_at;
int bus_received = 0;
std::int64_t first_bus = 0, last_bus = 0;
WsClient clients[kMaxClients];
std::uint64_t checksum = 0;  // of client 0's frame texts: tells whether two programs said the same
std::string sample;          // client 0's frame of the first event
int unexpected = 0;          // frames or notifications outside the expected numbers
// Notifications that came right behind the previous one: the fake sends what is due at each of
// its ticks, so at high rates some go out back to back.
constexpr std::int64_t kBunchedNs = 100'000;
int bunched = 0;

[[noreturn]] void fail(const char* what, const char* why) {
  std::fprintf(stderr, "measurer: %s: %s\n", what, why);
  std::exit(1);
}

int index_of(int seq) {
  const int i = seq - options.first;
  return i >= 0 && i < options.count ? i : -1;
}

int on_properties_changed(sd_bus_message* m, void*, sd_bus_error*) {
  const std::int64_t now = bench::now_ns();
  const std::uint8_t* raw = nullptr;
  std::size_t size = 0;
  if (!bench::read_value(m, &raw, &size) || size != 4) return 0;
  const int i = index_of(((raw[0] & 0x0f) << 16) | (raw[3] << 8) | raw[2]);
  if (i < 0 || bus_at[i]) {
    ++unexpected;
  } else {
    bus_at[i] = now;
    if (bus_received && now - last_bus < kBunchedNs) ++bunched;
    if (!bus_received++) first_bus = now;
    last_bus = now;
  }
  return 0;
}

int connect_client(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    fail("connect", std::strerror(errno));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A plain handshake; whatever follows the reply's head stays in the client's buffer.
void handshake(WsClient& c) {
  static constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
  char request[256];
  const int len = std::snprintf(request, sizeof request,
                                "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n",
                                options.port, kKey);
  if (send(c.fd, request, static_cast<std::size_t>(len), MSG_NOSIGNAL) != len)
    fail("handshake", "send");
  std::string reply;
  char buf[4096];
  std::size_t end;
  while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) fail("handshake", "closed");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  char accept[32];
  bench::websocket_accept(kKey, sizeof kKey - 1, accept);
  if (reply.compare(0, 12, "HTTP/1.1 101") != 0 || reply.find(accept) == std::string::npos)
    fail("handshake", reply.substr(0, reply.find("\r\n")).c_str());
  c.in.assign(reply.begin() + static_cast<long>(end) + 4, reply.end());
}

// "raw": [b0, b1, b2, b3] of a device_touch text, as a sequence number; -1 when absent.
int sequence_of(std::string_view text) {
  if (text.find(R"("event": "device_touch")") == std::string_view::npos) return -2;
  const std::size_t at = text.find(R"("raw": [)");
  if (at == std::string_view::npos) return -1;
  int bytes[4];
  const char* p = text.data() + at + 8;
  const char* end = text.data() + text.size();
  for (int& b : bytes) {
    b = 0;
    while (p < end && (*p < '0' || *p > '9'))
      ++p;
    if (p == end) return -1;
    while (p < end && *p >= '0' && *p <= '9')
      b = b * 10 + (*p++ - '0');
  }
  return ((bytes[0] & 0x0f) << 16) | (bytes[3] << 8) | bytes[2];
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char ch : text)
    h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001b3ull;
  return h;
}

void take_frames(int index, std::int64_t now) {
  WsClient& c = clients[index];
  std::size_t at = 0;
  while (c.in.size() - at >= 2) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + at);
    std::uint64_t len = p[1] & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (c.in.size() - at < 4) break;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (c.in.size() - at < 10) break;
      len = 0;
      for (int k = 0; k < 8; ++k)
        len = (len << 8) | p[2 + k];
      head = 10;
    }
    if (c.in.size() - at < head + len) break;
    if ((p[0] & 0x0f) == 0x1) {
      const std::string_view text(c.in.data() + at + head, len);
      const int seq = sequence_of(text);
      const int i = seq >= 0 ? index_of(seq) : -1;
      if (i >= 0 && !c.at[i]) {
        c.at[i] = now;
        ++c.received;
        if (index == 0) {
          checksum += fnv1a(text);
          if (i == 0) sample = text;
        }
      } else if (seq != -2) {
        ++unexpected;
      }
    }
    at += head + len;
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
}

// False when the client's connection ended.
bool read_client(int index) {
  WsClient& c = clients[index];
  char buf[65536];
  const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  const std::int64_t now = bench::now_ns();
  if (n < 0 && errno == EAGAIN) return true;
  if (n <= 0) return false;
  c.in.insert(c.in.end(), buf, buf + n);
  take_frames(index, now);
  return true;
}

double percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(k, sorted.size() - 1)]) / 1000.0;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

void parse_args(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--count") {
      options.count = std::atoi(value);
    } else if (name == "--first") {
      options.first = std::atoi(value);
    } else if (name == "--clients") {
      options.clients = std::clamp(std::atoi(value), 1, kMaxClients);
    } else if (name == "--timeout") {
      options.timeout_s = std::atof(value);
    } else if (name == "--port") {
      options.port = std::atoi(value);
    } else if (name == "--realtime") {
      options.realtime = std::atoi(value);
    } else {
      fail("unknown option", argv[i]);
    }
  }
  if (options.count <= 0) fail("--count", "must be positive");
}

std::int64_t cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  parse_args(argc, argv);
  bus_at.assign(static_cast<std::size_t>(options.count), 0);

  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) fail("sd_bus_open_system", std::strerror(-r));
  r = sd_bus_add_match(bus, nullptr, bench::kValueMatch, on_properties_changed, nullptr);
  if (r < 0) fail("sd_bus_add_match", std::strerror(-r));

  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(epfd, EPOLL_CTL_ADD, sd_bus_get_fd(bus), &ev);
  for (int i = 0; i < options.clients; ++i) {
    WsClient& c = clients[i];
    c.fd = connect_client(options.port);
    handshake(c);
    c.at.assign(static_cast<std::size_t>(options.count), 0);
    ev.data.u64 = static_cast<std::uint64_t>(i) + 1;
    epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
  }
  while (sd_bus_process(bus, nullptr) > 0) {
  }
  bench::set_realtime(options.realtime);
  std::printf("ready\n");
  std::fflush(stdout);

  const std::int64_t started = bench::now_ns();
  const std::int64_t deadline = started + static_cast<std::int64_t>(options.timeout_s * 1e9);
  const std::int64_t cpu_start = cpu_ns();
  int open_clients = options.clients;
  epoll_event events[32];
  for (;;) {
    const int n = epoll_wait(epfd, events, 32, 50);
    // The bus first: a frame is never stamped before the notification it answers.
    for (int k = 0; k < n; ++k)
      if (events[k].data.u64 == 0) {
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) fail("sd_bus_process", std::strerror(-r));
      }
    for (int k = 0; k < n; ++k) {
      const int index = static_cast<int>(events[k].data.u64) - 1;
      if (index >= 0 && clients[index].fd >= 0 && !read_client(index)) {
        close(clients[index].fd);
        clients[index].fd = -1;
        --open_clients;
      }
    }
    const std::int64_t now = bench::now_ns();
    bool all = bus_received == options.count;
    for (int i = 0; i < options.clients; ++i)
      all = all && clients[i].received == options.count;
    if (all || now > deadline || open_clients == 0) break;
    if (bus_received == options.count && now - last_bus > kGraceNs) break;
  }
  const std::int64_t finished = bench::now_ns();
  const std::int64_t cpu_used = cpu_ns() - cpu_start;

  std::vector<std::int64_t> latencies;
  int never_sent = 0;
  for (int i = 0; i < options.count; ++i) {
    if (!bus_at[static_cast<std::size_t>(i)]) {
      ++never_sent;
      continue;
    }
    for (int k = 0; k < options.clients; ++k) {
      const std::int64_t at = clients[k].at[static_cast<std::size_t>(i)];
      if (at) latencies.push_back(at - bus_at[static_cast<std::size_t>(i)]);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const long expected = static_cast<long>(bus_received) * options.clients;
  const double span_s = static_cast<double>(last_bus - first_bus) / 1e9;
  const double window_s = static_cast<double>(finished - (first_bus ? first_bus : started)) / 1e9;
  std::printf(
      "{\"count\": %d, \"clients\": %d, \"bus_received\": %d, \"pairs\": %zu, \"lost\": %ld, "
      "\"bus_missing\": %d, \"unexpected\": %d, \"bunched\": %d, \"p50_us\": %.1f, \"p90_us\": "
      "%.1f, \"p99_us\": "
      "%.1f, "
      "\"max_us\": %.1f, \"min_us\": %.1f, \"rate\": %.1f, \"window_s\": %.3f, "
      "\"cpu_s\": %.4f, \"checksum\": \"%016llx\", \"sample\": %s}\n",
      options.count, options.clients, bus_received, latencies.size(),
      expected - static_cast<long>(latencies.size()), never_sent, unexpected, bunched,
      percentile(latencies, 0.50), percentile(latencies, 0.90), percentile(latencies, 0.99),
      percentile(latencies, 1.0), percentile(latencies, 0.0),
      span_s > 0 ? (bus_received - 1) / span_s : 0.0, window_s, static_cast<double>(cpu_used) / 1e9,
      static_cast<unsigned long long>(checksum), json_string(sample).c_str());
  std::fflush(stdout);
  bench::set_realtime(0);

  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
