#include "daemon/bridge/console_http.hpp"

#include <algorithm>
#include <cctype>

#include "core/log_ring.hpp"
#include "daemon/bridge/console_assets.hpp"
#include "daemon/constants.hpp"
#include "daemon/hub_status.hpp"
#include "switchbot/switchbot_poller.hpp"

namespace talviq {

namespace {

// The page reaches the bridge under either loopback name, as it was loaded.
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:8801 ws://localhost:8801; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
static_assert(WS_PORT == 8801, "the policy names the bridge's port");

// Not readable from another origin (no CORS header), not used as another type than it says,
// not framed by another page (its buttons power devices off), nothing cached.
constexpr std::string_view kConsoleHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n";

std::string answer(std::string_view status, std::string_view content_type, std::string_view body,
                   std::string_view extra_headers = {}) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Content-Security-Policy: ";
  out += kPolicy;
  out += "\r\n";
  out += kConsoleHeaders;
  out += extra_headers;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "127.0.0.1:port" or "localhost:port", with the port that this server listens on: a name
// that an attacker's DNS points here is refused, and so is a request without a Host.
bool is_own_authority(std::optional<std::string_view> authority, std::string_view scheme,
                      std::uint16_t port) {
  if (!authority) return false;
  const std::string suffix = ":" + std::to_string(port);
  for (const std::string_view name : {"127.0.0.1", "localhost"}) {
    if (equals_ignoring_case(*authority, std::string(scheme) + std::string(name) + suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

const std::string_view kConsoleContentSecurityPolicy = kPolicy;

ConsoleRoute console_route(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/" || path == "/index.html") return ConsoleRoute::page;
  if (path == "/console.js") return ConsoleRoute::script;
  if (path == "/console.css") return ConsoleRoute::style;
  if (path == "/favicon.svg") return ConsoleRoute::icon;
  if (path == "/api/status") return ConsoleRoute::status;
  if (path == "/api/log") return ConsoleRoute::log;
  return ConsoleRoute::none;
}

std::optional<std::string> console_refusal(ConsoleRoute route, const ConsoleRequest& request,
                                           std::uint16_t port) {
  if (!is_own_authority(request.host, "", port)) {
    return answer("421 Misdirected Request", "text/plain; charset=utf-8",
                  "this server answers as 127.0.0.1:" + std::to_string(port) + " only\n");
  }
  // Another page may link to the console, but not load its parts or read its data.
  const bool foreign_origin = request.origin && !is_own_authority(request.origin, "http://", port);
  const bool foreign_fetch = route != ConsoleRoute::page && request.fetch_site &&
                             *request.fetch_site != "same-origin" && *request.fetch_site != "none";
  if (foreign_origin || foreign_fetch) {
    return answer("403 Forbidden", "text/plain; charset=utf-8", "not from this origin\n");
  }
  if (request.method != "GET" && request.method != "OPTIONS") {
    return answer("405 Method Not Allowed", "text/plain; charset=utf-8", "GET only\n",
                  "Allow: GET, OPTIONS\r\n");
  }
  return std::nullopt;
}

std::string console_response(ConsoleRoute route, const ConsoleRequest& request,
                             const ConsoleSources& sources) {
  // No CORS header: a preflight from another origin fails, as it should.
  if (request.method == "OPTIONS") {
    return answer("204 No Content", {}, {}, "Allow: GET, OPTIONS\r\n");
  }
  switch (route) {
    case ConsoleRoute::page:
      return answer("200 OK", "text/html; charset=utf-8", console_assets::kPage);
    case ConsoleRoute::script:
      return answer("200 OK", "text/javascript; charset=utf-8", console_assets::kScript);
    case ConsoleRoute::style:
      return answer("200 OK", "text/css; charset=utf-8", console_assets::kStyle);
    case ConsoleRoute::icon:
      return answer("200 OK", "image/svg+xml", console_assets::kIcon);
    case ConsoleRoute::status: {
      Json status = sources.status ? sources.status->to_json() : Json::object();
      if (!sources.status) status["error"] = "daemon not ready";
      if (sources.log) {
        const LogRing::Counts counts = sources.log->counts();
        Json log = Json::object();
        log["warnings"] = counts.warnings;
        log["errors"] = counts.errors;
        status["log"] = std::move(log);
      }
      status["motion"] = sources.motion ? sources.motion->snapshot().to_json() : Json(nullptr);
      return answer("200 OK", "application/json; charset=utf-8", to_wire(status, TextMode::as_is));
    }
    case ConsoleRoute::log:
    case ConsoleRoute::none:
      break;
  }
  return answer("404 Not Found", "text/plain; charset=utf-8", "not found\n");
}

std::string log_stream_head() {
  std::string out =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream; charset=utf-8\r\n"
      "Content-Security-Policy: ";
  out += kPolicy;
  out += "\r\n";
  out += kConsoleHeaders;
  out += "Connection: close\r\n\r\n";
  // A browser that loses the stream asks again after this many milliseconds.
  out += "retry: 2000\n\n";
  return out;
}

}  // namespace talviq
