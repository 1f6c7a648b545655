// Touch latency through the bridge: from a notification injected on the daemon loop to its
// device_touch frame at each WebSocket client, with 12 virtual devices and 4 clients.
//
//   talviq-touch-latency [events=10000] [rate_per_s=1000]
//
// Prints median, 99th percentile and maximum over every (event, client) pair, events lost,
// and the daemon loop's CPU time per 1000 events.
#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "daemon/ble/simulated_central.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/bridge/ws_handler.hpp"
#include "daemon/bridge/ws_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace talviq;

namespace {

constexpr int kDevices = 12;
constexpr int kClients = 4;

// Counts the calling thread alone. Both readings are taken on the loop's thread, so the client
// threads' reading and parsing stay out of the result.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The sequence number rides in the first two bytes of the touch, which the bridge passes on
// in "raw": [b0, b1, b2, b3].
int sequence_of(const std::string& text) {
  const auto raw = text.find("\"raw\": [");
  if (raw == std::string::npos) return -1;
  int b0 = 0, b1 = 0;
  // The 8 skips the searched text itself, from its opening quote to the bracket.
  if (std::sscanf(text.c_str() + raw + 8, "%d, %d", &b0, &b1) != 2) return -1;
  // Low byte first, as the injection writes it: event 300 goes out as 44, 1 and comes back as 44 +
  // 256 = 300.
  return b0 | (b1 << 8);
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
  // atoi gives 0 for text that is no number, so such an argument ends here too.
  if (events <= 0 || events > 32768 || rate <= 0) {
    std::fprintf(stderr, "usage: talviq-touch-latency [events<=32768] [rate_per_s]\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);

  asio::io_context loop(1);
  auto central = std::make_shared<SimulatedCentral>(loop.get_executor());
  for (int n = 1; n <= kDevices; ++n) {
    // The addresses end in 11 to 22, always two digits; the injection below builds the same ones.
    central->add_device({"AA:00:00:00:00:" + std::to_string(10 + n), "$vyra-" + std::to_string(n)});
  }
  HubTimings timings;
  timings.scan_duration = std::chrono::milliseconds(1);
  BleManager hub(loop.get_executor(), central, timings);
  WsServer server(loop.get_executor(), OriginPolicy(), [&hub](std::shared_ptr<ClientConnection> c) {
    return ws_handler(std::move(c), hub);
  });
  // Port 0 lets the kernel pick a free port, so port() can be read only after this.
  server.listen("127.0.0.1", 0);
  server.start();
  const auto port = server.port();

  // Shared between threads: the loop writes each slot, the clients read it. The size is fixed
  // before they start.
  std::vector<std::atomic<std::int64_t>> injected(events);
  // One list per client, filled by its own thread and read only after the join, so no lock is
  // needed.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      asio::io_context context;
      websocket::stream<beast::tcp_stream> ws(context);
      beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
      ws.handshake("127.0.0.1", "/");
      beast::flat_buffer buffer;
      ws.read(buffer);  // snapshot
      buffer.clear();
      // Raised only once the first frame has arrived, so no touch is injected before every client
      // is receiving.
      ++ready;
      int received = 0;
      // A client that misses frames never reaches the count and leaves through a read error
      // instead.
      while (received < events) {
        beast::error_code ec;
        ws.read(buffer, ec);
        // Taken before the text is copied and parsed, to keep that cost out of the latency.
        const auto now = Clock::now().time_since_epoch().count();
        if (ec) break;
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.clear();
        const int seq = sequence_of(text);
        // Skips frames that carry no touch bytes and keeps the index below within bounds.
        if (seq < 0 || seq >= events) continue;
        // Takes the clock's ticks as nanoseconds: 250000 of them give 250 µs.
        latencies[c].push_back((now - injected[seq].load()) / 1e3);  // µs
        ++received;
      }
    });
  }

  // Link the twelve devices, wait for the clients, then inject at the given rate.
  double cpu_before = 0, cpu_after = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await hub.start_active();
        asio::steady_timer timer(loop);
        // Polls with a timer rather than blocking, because linking the devices and serving the
        // clients need this same loop.
        while (hub.devices.size() < kDevices || ready < kClients) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        // The links stay up, as the injection needs them. Coming before the first CPU reading,
        // this keeps the start-up work out of the figure.
        co_await hub.stop_active(/*disconnect=*/false);
        cpu_before = thread_cpu_ms();
        const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto next = Clock::now();
        for (int seq = 0; seq < events; ++seq) {
          // Counted from the previous deadline, not from now, so a late wake-up does not lower the
          // rate: overdue events follow without a pause. At 1000/s the step is 1,000,000 ns.
          next += period;
          timer.expires_at(next);
          co_await timer.async_wait(asio::use_awaitable);
          // Goes round the devices: events 0 to 11 use suffixes 11 to 22, and event 12 is back at
          // 11.
          const auto address = "AA:00:00:00:00:" + std::to_string(11 + seq % kDevices);
          // Stored before notify(), since a client may read the slot as soon as the frame is out.
          injected[seq] = Clock::now().time_since_epoch().count();
          central->notify(address, {static_cast<std::uint8_t>(seq & 0xff),
                                    static_cast<std::uint8_t>(seq >> 8), 35, 0});
        }
        timer.expires_after(std::chrono::milliseconds(500));  // let the last frames go out
        co_await timer.async_wait(asio::use_awaitable);
        // Read after the grace period, so the sending of the last frames is counted, but before
        // the shutdown, which is not.
        cpu_after = thread_cpu_ms();
        co_await server.close();
        co_await hub.stop_active(/*disconnect=*/true);
        // Cancelled before the join, which would otherwise wait for tasks still running;
        // loop.run() returns only when no work is left.
        hub.tasks().cancel_all();
        co_await hub.tasks().join();
      },
      asio::detached);
  loop.run();
  for (auto& t : clients)
    t.join();

  std::vector<double> all;
  for (const auto& l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    // Rounds the rank down: of 40000 samples, 0.99 picks index 39599. The empty case must come
    // first, as size() - 1 would wrap around.
    return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))];
  };
  std::printf("events %d at %d/s, %d devices, %d clients\n", events, rate, kDevices, kClients);
  std::printf("latency µs: median %.1f  p99 %.1f  max %.1f  (%zu samples)\n", at(0.5), at(0.99),
              all.empty() ? 0.0 : all.back(), all.size());
  // Each client records at most one sample per event, so 10000 events expect 40000 and the
  // difference cannot go below zero.
  std::printf("lost: %zu of %d\n", static_cast<std::size_t>(events) * kClients - all.size(),
              events * kClients);
  std::printf("daemon loop CPU: %.1f ms per 1000 events\n",
              (cpu_after - cpu_before) * 1000.0 / events);
  return 0;
}
