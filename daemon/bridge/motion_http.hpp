// The HTTP motion endpoint: GET /motion, /health, /healthz and OPTIONS, on a thread of its own;
// the browser console's page, status document and log stream on the same port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/bridge/log_stream.hpp"
#include "daemon/constants.hpp"

namespace talviq {

class HubStatus;
class LogRing;
class MotionSource;

// What the endpoint serves of a daemon run; each may be null (before a run exists).
struct HttpSources {
  HttpSources() = default;
  HttpSources(std::nullptr_t) {}
  HttpSources(std::shared_ptr<const MotionSource> motion_source)
      : motion(std::move(motion_source)) {}

  std::shared_ptr<const MotionSource> motion;  // also whose credentials the log never shows
  std::shared_ptr<const HubStatus> status;
  std::shared_ptr<LogRing> log;  // null: no log stream
};

// The full response (status line, headers, body) to one request, without touching the network.
// `source` is the motion state of the running daemon, or null before a daemon run exists.
std::string motion_response(std::string_view method, std::string_view target,
                            const MotionSource* source);

struct MotionHttpLimits {
  // From the connection being accepted to the end of its response. A client that sends
  // nothing, or half a request, is dropped then.
  std::chrono::milliseconds request_timeout{10'000};
  // Connections held open at once. A new connection beyond this closes the oldest one, so
  // that idle clients can neither starve the process of descriptors nor shut out a page.
  std::size_t max_connections = 64;
  // The pause after a failed accept (out of descriptors, say), so that it does not spin.
  std::chrono::milliseconds accept_retry{100};
  LogStreamLimits log_stream;
};

class MotionHttpServer {
 public:
  // Binds before any thread starts, so a taken port fails here (std::runtime_error).
  MotionHttpServer(const std::string& host, std::uint16_t port, HttpSources sources = {},
                   MotionHttpLimits limits = {});
  ~MotionHttpServer();
  MotionHttpServer(const MotionHttpServer&) = delete;
  MotionHttpServer& operator=(const MotionHttpServer&) = delete;

  std::uint16_t port() const;

  // Stops serving (the listener thread leaves its loop and is joined), then closes the
  // socket and every open connection; the port can be bound again right after. Never throws.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves this run's motion state and console from the thread "motion-http", which accepts and
// answers every connection, and logs the listening line.
std::unique_ptr<MotionHttpServer> start_http_server(
    HttpSources sources, const std::string& host = std::string(HTTP_HOST),
    std::uint16_t port = HTTP_PORT);

}  // namespace talviq
