#include "daemon/bridge/motion_http.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "daemon/bridge/listen.hpp"
#include "switchbot/switchbot_poller.hpp"

namespace talviq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kCommonHeaders =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Access-Control-Request-Private-Network\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Cache-Control: no-cache, no-store\r\n";

// Each connection carries one request and the close ends the body: no Content-Length.
std::string response(std::string_view status, std::string_view content_type,
                     std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  out += kCommonHeaders;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

constexpr std::chrono::milliseconds kRequestTimeout{10'000};

void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

// Holds its own reference to the motion state, so that a request still running when its
// run ends never reads freed memory.
void serve_request(tcp::socket socket, std::shared_ptr<const MotionSource> source) {
  name_thread("motion-request");
  // A client that sends nothing must not keep its thread forever.
  const timeval timeout{static_cast<time_t>(kRequestTimeout.count() / 1000), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  beast::error_code ec;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  http::read(socket, buffer, parser, ec);
  if (ec) return;
  const auto& request = parser.get();
  const std::string reply =
      motion_response(request.method_string(), request.target(), source.get());
  asio::write(socket, asio::buffer(reply), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace

std::string motion_response(std::string_view method, std::string_view target,
                            const MotionSource* source) {
  if (method == "OPTIONS") return response("204 No Content", {}, {});
  if (method != "GET") {
    return response("501 Not Implemented", "text/plain", "unsupported method\n");
  }
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  if (path == "/motion") {
    Json state;
    if (source) {
      state = source->snapshot().to_json();
    } else {
      state = Json::object();
      state["detected"] = false;
      state["last_error"] = "daemon not ready";
    }
    return response("200 OK", "application/json; charset=utf-8", to_wire(state, TextMode::as_is));
  }
  if (path == "/health" || path == "/healthz") return response("200 OK", "text/plain", "ok");
  return response("404 Not Found", {}, R"({"error":"not found"})");
}

struct MotionHttpServer::Impl {
  asio::io_context context;  // never run: the sockets are used synchronously
  tcp::acceptor acceptor{context};
  std::shared_ptr<const MotionSource> source;
  std::atomic<bool> stopping{false};
  std::thread listener;

  void accept_loop() {
    name_thread("motion-http");
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(context);
      acceptor.accept(socket, ec);
      if (stopping) break;
      if (ec) {
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      try {
        std::thread(serve_request, std::move(socket), source).detach();
      } catch (const std::system_error&) {
        // No thread to be had: this request is dropped, the next may be served.
      }
    }
  }
};

MotionHttpServer::MotionHttpServer(const std::string& host, std::uint16_t port,
                                   std::shared_ptr<const MotionSource> source)
    : impl_(std::make_unique<Impl>()) {
  impl_->source = std::move(source);
  open_acceptor(impl_->acceptor, ListenAddress{"http", host, port});
  impl_->listener = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

MotionHttpServer::~MotionHttpServer() {
  shutdown();
}

std::uint16_t MotionHttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void MotionHttpServer::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  // A blocked accept() wakes up on shutdown(2), not on close() from another thread.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->listener.joinable()) impl_->listener.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::unique_ptr<MotionHttpServer> start_http_server(std::shared_ptr<const MotionSource> source,
                                                    const std::string& host, std::uint16_t port) {
  auto server = std::make_unique<MotionHttpServer>(host, port, std::move(source));

  spdlog::info("HTTP /motion server listening on http://{}:{}", host, port);
  return server;
}

}  // namespace talviq
