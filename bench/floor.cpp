// The floor: the least a program must do to carry a touch from BlueZ to the page, so that the
// daemon can be measured against it on the same machine in the same run.
//
//   talviq-bench-floor
//
// One thread, one epoll set, one registration per descriptor:
//   - sd-bus on the system bus (DBUS_SYSTEM_BUS_ADDRESS), matching the PropertiesChanged of
//     every GATT characteristic; each wake-up takes in every message that is ready;
//   - WebSockets on 127.0.0.1:8801: a bare handshake, then one unmasked text frame per client
//     per touch, the same text the daemon sends, built in a static buffer;
//   - GET /motion on 127.0.0.1:8802: one request per connection, the daemon's reply.
// A text frame from a client that holds "connect_known" links every "$vyra-" device BlueZ
// knows: Connect, then StartNotify on its notify characteristic.
// SIGTERM or SIGINT end it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench_common.hpp"

namespace {

constexpr int kMaxClients = 32;
constexpr int kMaxDevices = 32;
constexpr int kMaxFds = 65536;
constexpr std::size_t kClientIn = 4096;
constexpr std::size_t kClientOut = 256 * 1024;

// What the daemon answers to GET /motion with a new configuration (no SwitchBot account yet),
// byte for byte; run_bench.py compares the two.
constexpr std::string_view kMotionReply =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Access-Control-Request-Private-Network\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Cache-Control: no-cache, no-store\r\n"
    "Connection: close\r\n\r\n"
    R"({"detected": false, "last_motion_ts": 0, "last_motion_rising_ts": 0, "last_poll_ts": 0, )"
    R"("last_error": null, "device_id": null, "device_name": null, "battery": null, )"
    R"("enabled": true})";

// Epoll tags: the kind in the high half, an index or descriptor in the low half.
enum Kind : std::uint64_t { kBus = 1, kWsListen, kHttpListen, kWsClient, kHttpConn };
std::uint64_t tag(Kind kind, int index) {
  return (std::uint64_t{kind} << 32) | static_cast<std::uint32_t>(index);
}

struct Device {
  char path[96];
  char char_path[128];
  int number;
};

struct Client {
  int fd = -1;
  bool upgraded = false;
  char in[kClientIn];
  std::size_t in_len = 0;
  char out[kClientOut];  // what the socket did not take yet, sent on EPOLLOUT
  std::size_t out_len = 0;
};

int epfd = -1;
sd_bus* bus = nullptr;
std::uint32_t bus_events = 0;
Device devices[kMaxDevices];
int device_count = 0;
bool linking = false;
Client clients[kMaxClients];
std::uint32_t http_tail[kMaxFds];  // last four bytes read per connection: "\r\n\r\n" ends it
volatile sig_atomic_t stopping = 0;

void fail(const char* what, int err) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(err));
  std::exit(1);
}

int listen_on(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) fail("bind", errno);
  if (listen(fd, 1024) < 0) fail("listen", errno);
  return fd;
}

void watch(int fd, std::uint32_t events, std::uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) fail("epoll_ctl", errno);
}

// ---- WebSocket clients ---------------------------------------------------------------------

void drop_client(Client& c) {
  close(c.fd);  // also leaves the epoll set
  c.fd = -1;
  c.upgraded = false;
  c.in_len = c.out_len = 0;
}

// Sends what the socket takes now and keeps the rest for EPOLLOUT, behind anything queued.
void send_to(Client& c, const char* data, std::size_t len) {
  std::size_t sent = 0;
  if (c.out_len == 0) {
    const ssize_t n = send(c.fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) {
      drop_client(c);
      return;
    }
    sent = n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  if (sent == len) return;
  if (c.out_len + len - sent > sizeof c.out) {
    drop_client(c);  // a client this far behind is not reading at all
    return;
  }
  std::memcpy(c.out + c.out_len, data + sent, len - sent);
  c.out_len += len - sent;
}

void flush_client(Client& c) {
  if (c.out_len == 0) return;
  const ssize_t n = send(c.fd, c.out, c.out_len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN) drop_client(c);
    return;
  }
  c.out_len -= static_cast<std::size_t>(n);
  std::memmove(c.out, c.out + n, c.out_len);
}

void link_devices();

// The handshake: the key is all that matters to a client that asked for an upgrade.
bool upgrade(Client& c, std::size_t head_len) {
  const std::string_view head(c.in, head_len);
  std::size_t at = 0;
  std::string_view key;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) break;
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    constexpr std::string_view kName = "sec-websocket-key:";
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      key = line.substr(kName.size());
      while (!key.empty() && key.front() == ' ')
        key.remove_prefix(1);
      while (!key.empty() && key.back() == ' ')
        key.remove_suffix(1);
    }
  }
  if (key.empty()) return false;
  char accept[32];
  bench::websocket_accept(key.data(), key.size(), accept);
  char reply[160];
  const int len = std::snprintf(reply, sizeof reply,
                                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                                accept);
  send_to(c, reply, static_cast<std::size_t>(len));
  c.upgraded = true;
  return true;
}

// Consumes complete frames from the client (always masked); false when the client is done.
bool take_frames(Client& c) {
  std::size_t at = 0;
  while (c.in_len - at >= 2) {
    auto* p = reinterpret_cast<unsigned char*>(c.in + at);
    const int opcode = p[0] & 0x0f;
    std::uint64_t len = p[1] & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (c.in_len - at < 4) break;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      return false;  // nothing a page sends here is that long
    }
    const bool masked = p[1] & 0x80;
    if (masked) head += 4;
    if (c.in_len - at < head + len) break;
    char* payload = c.in + at + head;
    if (masked) {
      const unsigned char* mask = p + head - 4;
      for (std::uint64_t i = 0; i < len; ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    }
    if (opcode == 0x8) {
      const char close_frame[2] = {static_cast<char>(0x88), 0};
      send_to(c, close_frame, 2);
      return false;
    }
    if (opcode == 0x9 && len < 126) {
      char pong[128] = {static_cast<char>(0x8a), static_cast<char>(len)};
      std::memcpy(pong + 2, payload, len);
      send_to(c, pong, 2 + len);
    }
    if (opcode == 0x1 &&
        std::string_view(payload, len).find("connect_known") != std::string_view::npos)
      link_devices();
    at += head + len;
  }
  std::memmove(c.in, c.in + at, c.in_len - at);
  c.in_len -= at;
  return true;
}

void on_client(Client& c, std::uint32_t events) {
  if (events & EPOLLOUT) flush_client(c);
  if (c.fd < 0 || !(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  for (;;) {  // edge-triggered: read until the socket is empty
    if (c.in_len == sizeof c.in) {
      drop_client(c);
      return;
    }
    const ssize_t n = recv(c.fd, c.in + c.in_len, sizeof c.in - c.in_len, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      drop_client(c);
      return;
    }
    if (n < 0) return;
    c.in_len += static_cast<std::size_t>(n);
    if (!c.upgraded) {
      const std::string_view head(c.in, c.in_len);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      if (!upgrade(c, end + 2)) {
        drop_client(c);
        return;
      }
      std::memmove(c.in, c.in + end + 4, c.in_len - end - 4);
      c.in_len -= end + 4;
    }
    if (!take_frames(c)) {
      drop_client(c);
      return;
    }
  }
}

void accept_clients(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int slot = 0;
    while (slot < kMaxClients && clients[slot].fd >= 0)
      ++slot;
    if (slot == kMaxClients) {
      close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients[slot].fd = fd;
    watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, tag(kWsClient, slot));
  }
}

// ---- the touch path ------------------------------------------------------------------------

char frame[192];  // header and text of the one frame being broadcast

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* put_int(char* out, int value) {
  return std::to_chars(out, out + 12, value).ptr;
}

// The daemon's number text: the shortest digits that read back as the same double, always
// with a point.
char* put_double(char* out, double value) {
  char* end = std::to_chars(out, out + 32, value, std::chars_format::fixed).ptr;
  if (std::string_view(out, static_cast<std::size_t>(end - out)).find('.') ==
      std::string_view::npos)
    end = put(end, ".0");
  return end;
}

void broadcast_touch(int number, const std::uint8_t* raw) {
  char* const text = frame + 2;
  char* p = put(text, R"({"event": "device_touch", "number": )");
  p = put_int(p, number);
  p = put(p, R"(, "response_time": )");
  // Multiplied by the double 0.01, as the daemon does: the last digits tell.
  p = put_double(p, (raw[2] + 256 * raw[3]) * 0.01);
  p = put(p, R"(, "raw": [)");
  for (int i = 0; i < 4; ++i) {
    if (i) p = put(p, ", ");
    p = put_int(p, raw[i]);
  }
  p = put(p, "]}");
  const auto len = static_cast<std::size_t>(p - text);  // always < 126
  frame[0] = static_cast<char>(0x81);
  frame[1] = static_cast<char>(len);
  for (Client& c : clients)
    if (c.fd >= 0 && c.upgraded) send_to(c, frame, len + 2);
}

int on_properties_changed(sd_bus_message* m, void*, sd_bus_error*) {
  const char* path = sd_bus_message_get_path(m);
  int number = 0;
  for (int i = 0; i < device_count && !number; ++i)
    if (std::strcmp(devices[i].char_path, path) == 0) number = devices[i].number;
  if (!number) return 0;
  const std::uint8_t* raw = nullptr;
  std::size_t size = 0;
  if (!bench::read_value(m, &raw, &size)) return 0;
  // Four bytes; 0x21 .. 0x01 is a battery report, anything else a touch.
  if (size == 4 && !(raw[0] == 0x21 && raw[3] == 0x01)) broadcast_touch(number, raw);
  return 0;
}

// ---- linking -------------------------------------------------------------------------------

int linked = 0;

int on_start_notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const auto* d = static_cast<Device*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    std::fprintf(stderr, "floor: StartNotify %s: %s\n", d->path,
                 sd_bus_message_get_error(m)->message);
    return 0;
  }
  std::fprintf(stderr, "floor: linked %d of %d\n", ++linked, device_count);
  return 0;
}

int on_connect(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* d = static_cast<Device*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    std::fprintf(stderr, "floor: Connect %s: %s\n", d->path, sd_bus_message_get_error(m)->message);
    return 0;
  }
  sd_bus_call_method_async(bus, nullptr, "org.bluez", d->char_path, "org.bluez.GattCharacteristic1",
                           "StartNotify", on_start_notify, d, "");
  return 0;
}

// The trailing number of "$vyra-N", as the daemon numbers devices.
int device_number(const char* name) {
  const char* end = name + std::strlen(name);
  const char* start = end;
  while (start > name && start[-1] >= '0' && start[-1] <= '9')
    --start;
  return start == end ? 0 : std::atoi(start);
}

// Reads one object of GetManagedObjects (o a{sa{sv}}) and keeps it when it is a "$vyra-" device.
void take_object(sd_bus_message* m) {
  const char* path = nullptr;
  sd_bus_message_read(m, "o", &path);
  sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
  while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
    const char* interface = nullptr;
    sd_bus_message_read(m, "s", &interface);
    if (std::strcmp(interface, "org.bluez.Device1") != 0) {
      sd_bus_message_skip(m, "a{sv}");
    } else {
      sd_bus_message_enter_container(m, 'a', "{sv}");
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const char* name = nullptr;
        if (std::strcmp(key, "Name") == 0 && sd_bus_message_read(m, "v", "s", &name) >= 0 &&
            std::strncmp(name, "$vyra-", 6) == 0 && device_count < kMaxDevices) {
          Device& d = devices[device_count++];
          std::snprintf(d.path, sizeof d.path, "%s", path);
          // BlueZ numbers attribute handles per device; the Nordic UART notify
          // characteristic of these devices sits at the same handle on each.
          std::snprintf(d.char_path, sizeof d.char_path, "%s/service000c/char000f", path);
          d.number = device_number(name);
        } else if (!name) {
          sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

void link_devices() {
  if (linking) return;
  linking = true;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                         "GetManagedObjects", &error, &reply, "") < 0) {
    std::fprintf(stderr, "floor: GetManagedObjects: %s\n", error.message);
    sd_bus_error_free(&error);
    linking = false;
    return;
  }
  sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
  while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
    take_object(reply);
    sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);
  for (int i = 0; i < device_count; ++i)
    sd_bus_call_method_async(bus, nullptr, "org.bluez", devices[i].path, "org.bluez.Device1",
                             "Connect", on_connect, &devices[i], "");
  // The blocking call may have read signals into sd-bus's queue, where the descriptor no
  // longer shows them.
  while (sd_bus_process(bus, nullptr) > 0) {
  }
}

// Output waits in sd-bus only while linking; the bus descriptor asks for EPOLLOUT then.
void update_bus_watch() {
  const int wanted = sd_bus_get_events(bus);
  const std::uint32_t events = EPOLLIN | ((wanted & POLLOUT) ? std::uint32_t{EPOLLOUT} : 0u);
  if (events == bus_events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag(kBus, 0);
  epoll_ctl(epfd, EPOLL_CTL_MOD, sd_bus_get_fd(bus), &ev);
  bus_events = events;
}

// ---- /motion -------------------------------------------------------------------------------

bool on_http(int fd);

void accept_http(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (fd >= kMaxFds) {
      close(fd);
      continue;
    }
    http_tail[fd] = 0;
    // The request is often there already: then the connection never needs the epoll set.
    if (!on_http(fd)) watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLET, tag(kHttpConn, fd));
  }
}

// Reads what has come; true when the connection is done with (answered or gone).
bool on_http(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) break;
    std::uint32_t tail = http_tail[fd];
    for (ssize_t i = 0; i < n; ++i) {
      tail = (tail << 8) | static_cast<unsigned char>(buf[i]);
      if (tail == 0x0d0a0d0a) {
        send(fd, kMotionReply.data(), kMotionReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        return true;
      }
    }
    http_tail[fd] = tail;
  }
  close(fd);
  return true;
}

void on_signal(int) {
  stopping = 1;
}

}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // without SA_RESTART: epoll_wait returns EINTR
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  epfd = epoll_create1(EPOLL_CLOEXEC);
  int r = sd_bus_open_system(&bus);
  if (r < 0) fail("sd_bus_open_system", -r);
  r = sd_bus_add_match(bus, nullptr, bench::kValueMatch, on_properties_changed, nullptr);
  if (r < 0) fail("sd_bus_add_match", -r);
  while (sd_bus_process(bus, nullptr) > 0) {
  }
  bus_events = EPOLLIN;
  watch(sd_bus_get_fd(bus), bus_events, tag(kBus, 0));
  update_bus_watch();

  const int ws_listener = listen_on(8801);
  const int http_listener = listen_on(8802);
  watch(ws_listener, EPOLLIN, tag(kWsListen, 0));
  watch(http_listener, EPOLLIN, tag(kHttpListen, 0));

  epoll_event events[64];
  while (!stopping) {
    const int n = epoll_wait(epfd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait", errno);
    }
    for (int i = 0; i < n; ++i) {
      const auto kind = static_cast<Kind>(events[i].data.u64 >> 32);
      const int index = static_cast<int>(events[i].data.u64 & 0xffffffff);
      switch (kind) {
        case kBus:
          while ((r = sd_bus_process(bus, nullptr)) > 0) {
          }
          if (r < 0) fail("sd_bus_process", -r);
          break;
        case kWsListen:
          accept_clients(ws_listener);
          break;
        case kHttpListen:
          accept_http(http_listener);
          break;
        case kWsClient:
          if (clients[index].fd >= 0) on_client(clients[index], events[i].events);
          break;
        case kHttpConn:
          on_http(index);
          break;
      }
    }
    update_bus_watch();
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
