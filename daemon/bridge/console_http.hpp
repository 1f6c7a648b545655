// The browser console's routes on the motion endpoint's port: the page with its script, style
// and icon, the status document, and the head of the log stream. Only the console's own
// origin may read them: every answer is refused unless the request names this server in its
// Host (against DNS rebinding), and none carries Access-Control-Allow-Origin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talviq {

class HubStatus;
class LogRing;
class MotionSource;

enum class ConsoleRoute { none, page, script, style, icon, status, log };

// The console's route of a request target (its query ignored), or none for any other path.
ConsoleRoute console_route(std::string_view target);

// What the console's answers read of a request.
struct ConsoleRequest {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
};

// What the status document reads; each may be null.
struct ConsoleSources {
  std::shared_ptr<const MotionSource> motion;
  std::shared_ptr<const HubStatus> status;
  std::shared_ptr<const LogRing> log;
};

// The refusal of a request that the console must not answer: 421 when the Host is not this
// server's own (127.0.0.1 or localhost on `port`), 403 when a browser says another site asked
// for anything but the page itself, 405 for a method other than GET and OPTIONS. Nothing
// when the request may be answered.
std::optional<std::string> console_refusal(ConsoleRoute route, const ConsoleRequest& request,
                                           std::uint16_t port);

// The whole answer to an allowed request for any route but the log stream.
std::string console_response(ConsoleRoute route, const ConsoleRequest& request,
                             const ConsoleSources& sources);

// The status line and headers of the log stream, and its first field.
std::string log_stream_head();

// The Content-Security-Policy of every console answer.
extern const std::string_view kConsoleContentSecurityPolicy;

}  // namespace talviq
