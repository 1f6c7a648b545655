// The HTTP motion endpoint: GET /motion, /health, /healthz and OPTIONS, on its own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/constants.hpp"

namespace talviq {

class MotionSource;

// The full response (status line, headers, body) to one request, without touching the network.
// `source` is the motion state of the running daemon, or null before a daemon run exists.
std::string motion_response(std::string_view method, std::string_view target,
                            const MotionSource* source);

class MotionHttpServer {
 public:
  // Binds before any thread starts, so a taken port fails here (std::runtime_error).
  // `source`: the motion state to serve; null before a daemon run exists.
  MotionHttpServer(const std::string& host, std::uint16_t port,
                   std::shared_ptr<const MotionSource> source = nullptr);
  ~MotionHttpServer();
  MotionHttpServer(const MotionHttpServer&) = delete;
  MotionHttpServer& operator=(const MotionHttpServer&) = delete;

  std::uint16_t port() const;

  // Stops serving (the listener thread leaves its loop and is joined), then closes the
  // socket; the port can be bound again right after. Never throws.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves this run's motion state from the listener thread "motion-http" and logs the
// listening line.
std::unique_ptr<MotionHttpServer> start_http_server(
    std::shared_ptr<const MotionSource> source, const std::string& host = std::string(HTTP_HOST),
    std::uint16_t port = HTTP_PORT);

}  // namespace talviq
