#include "daemon/bridge/motion_http.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "core/log_ring.hpp"
#include "daemon/bridge/console_http.hpp"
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

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr std::size_t kFirstRead = 4096;  // a whole request of any browser's

void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

// The parser refused what arrived, as opposed to the client going away before sending
// anything, or the deadline passing.
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream;
}

class Connection;
// Oldest first, so that the front is the one to give up when too many are open.
using OpenConnections = std::list<std::shared_ptr<Connection>>;

// What every connection of one server reads; it lives as long as the server's loop.
struct Served {
  const MotionSource* motion;
  ConsoleSources console;
  std::uint16_t port;
  LogStreams* logs;
};

template <typename Name>
std::optional<std::string_view> field(const http::request<http::string_body>& request, Name name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return found->value();
}

std::optional<std::uint64_t> last_event_id(const http::request<http::string_body>& request) {
  const auto text = field(request, "Last-Event-ID");
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t id = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

// One connection from accept to close. Its reads, its write and its deadline all run on the
// endpoint's loop, so an idle client costs a descriptor and a few bytes, never a thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Served& served, OpenConnections& open)
      : stream_(std::move(socket)), served_(served), open_(open) {}

  void start(OpenConnections::iterator self, std::chrono::milliseconds timeout) {
    self_ = self;
    listed_ = true;
    timeout_ = timeout;
    new_parser();
    // A client nearly always sends its request with the connection: read it at once, and the
    // exchange needs neither a deadline (a timer costs a system call) nor a read to wait for.
    beast::error_code ec;
    auto& socket = stream_.socket();
    socket.non_blocking(true, ec);
    if (ec) return close();
    const auto n = socket.read_some(buffer_.prepare(kFirstRead), ec);
    if (ec == asio::error::would_block) return read_rest();
    if (ec) return close();  // gone before it asked anything
    buffer_.commit(n);
    parser_->put(buffer_.data(), ec);
    if (ec == http::error::need_more || (!ec && !parser_->is_done())) {
      // A parser goes on from where it stopped only with new bytes, and Beast's read parses what
      // the buffer holds before it reads: it gets a new parser and the bytes, all unparsed.
      new_parser();
      return read_rest();
    }
    on_read(ec);
  }

  // Its pending operation ends with operation_aborted. The caller holds a reference of its
  // own: this drops the one of the open list.
  void close() {
    leave_list();
    stream_.close();
  }

 private:
  void leave_list() {
    if (listed_) open_.erase(self_);
    listed_ = false;
  }

  // True when the console answered, or took the connection over for its log stream.
  bool serve_console(const http::request<http::string_body>& request) {
    const ConsoleRoute route = console_route(request.target());
    if (route == ConsoleRoute::none) return false;
    const ConsoleRequest console{
        request.method_string(), request.target(), field(request, http::field::host),
        field(request, http::field::origin), field(request, "Sec-Fetch-Site")};
    if (auto refusal = console_refusal(route, console, served_.port)) {
      reply_ = std::move(*refusal);
    } else if (route == ConsoleRoute::log && request.method() == http::verb::get) {
      leave_list();
      served_.logs->open(stream_.release_socket(), last_event_id(request));
      return true;
    } else {
      reply_ = console_response(route, console, served_.console);
    }
    write_reply();
    return true;
  }

  void on_read(beast::error_code ec) {
    if (!ec) {
      const auto& request = parser_->get();
      try {
        if (serve_console(request)) return;
        reply_ = motion_response(request.method_string(), request.target(), served_.motion);
      } catch (const std::exception&) {
        close();  // ends this request alone
        return;
      }
    } else if (is_malformed(ec)) {
      reply_ = response("400 Bad Request", {}, {});
      drain_ = true;
    } else {
      close();  // gone, too slow, or given up by the server
      return;
    }
    write_reply();
  }

  void new_parser() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    parser_->eager(true);
  }

  // One deadline for the whole exchange, not one per read: a client that trickles a byte at a
  // time is held to it too.
  void arm_deadline() {
    if (!std::exchange(deadline_armed_, true)) stream_.expires_after(timeout_);
  }

  void read_rest() {
    arm_deadline();
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // Tried at once too: the socket nearly always takes the whole reply.
  void write_reply() {
    beast::error_code ec;
    const auto sent = stream_.socket().write_some(asio::buffer(reply_), ec);
    if (ec != asio::error::would_block && (ec || sent == reply_.size())) return on_written(ec);
    arm_deadline();
    asio::async_write(
        stream_, asio::buffer(reply_) + sent,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!ec && drain_) {
      drain();
    } else {
      close();
    }
  }

  // Closing with refused input still unread makes the kernel reset the connection, and the
  // 400 may be lost on its way: take in what the client still sends until it closes or the
  // deadline passes.
  void drain() {
    arm_deadline();
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                self->close();
                              } else {
                                self->drain();
                              }
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string reply_;
  std::chrono::milliseconds timeout_{};
  bool deadline_armed_ = false;
  bool drain_ = false;
  const Served& served_;
  OpenConnections& open_;
  OpenConnections::iterator self_;
  bool listed_ = false;
};

}  // namespace

std::string motion_response(std::string_view method, std::string_view target,
                            const MotionSource* source) {
  if (method == "OPTIONS") return response("204 No Content", {}, {});
  if (method != "GET") {
    // HEAD gets the headers any other method would, and never a body.
    return response("501 Not Implemented", "text/plain",
                    method == "HEAD" ? "" : "unsupported method\n");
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

// Every connection is served on the one thread "motion-http", by the endpoint's own loop.
// A pool of blocking workers would be held by idle clients until their deadline, and an
// honest request would queue behind them; the loop answers it as soon as it arrives.
struct MotionHttpServer::Impl {
  Impl(HttpSources s, MotionHttpLimits l) : sources(std::move(s)), limits(l) {}

  asio::io_context context;
  tcp::acceptor acceptor{context};
  // Real time, not the hub loop's clock: this loop is the endpoint's own, on its own thread.
  asio::steady_timer accept_pause{context};
  std::uint16_t port = 0;
  // Requests use them only while the loop runs, and the loop ends before they go away.
  HttpSources sources;
  MotionHttpLimits limits;
  Served served{};
  // After the loop, which its streams use: they go first.
  std::optional<LogStreams> logs;
  // Touched by the loop only, and by shutdown() once the loop has ended.
  OpenConnections open;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void run() {
    name_thread("motion-http");
    accept();
    context.run();
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, say: the connection waits in the backlog meanwhile.
        accept_pause.expires_after(limits.accept_retry);
        accept_pause.async_wait([this](beast::error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      admit(std::move(socket));
      accept();
    });
  }

  void admit(tcp::socket socket) {
    while (!open.empty() && open.size() >= limits.max_connections) {
      const auto oldest = open.front();  // it has had the longest to send its request
      oldest->close();
    }
    auto connection = std::make_shared<Connection>(std::move(socket), served, open);
    open.push_back(connection);
    connection->start(std::prev(open.end()), limits.request_timeout);
  }
};

MotionHttpServer::MotionHttpServer(const std::string& host, std::uint16_t port, HttpSources sources,
                                   MotionHttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(sources), limits)) {
  open_acceptor(impl_->acceptor, ListenAddress{"http", host, port});
  impl_->port = impl_->acceptor.local_endpoint().port();
  const HttpSources& s = impl_->sources;
  impl_->logs.emplace(impl_->context, s.log, s.motion, limits.log_stream);
  impl_->served =
      Served{s.motion.get(), ConsoleSources{s.motion, s.status, s.log}, impl_->port, &*impl_->logs};
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

MotionHttpServer::~MotionHttpServer() {
  shutdown();
}

std::uint16_t MotionHttpServer::port() const {
  return impl_->port;
}

void MotionHttpServer::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The loop has ended: what it owned can be closed from here.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->accept_pause.cancel();
  while (!impl_->open.empty()) {
    const auto connection = impl_->open.front();
    connection->close();
  }
  impl_->logs->close_all();
}

std::unique_ptr<MotionHttpServer> start_http_server(HttpSources sources, const std::string& host,
                                                    std::uint16_t port) {
  auto server = std::make_unique<MotionHttpServer>(host, port, std::move(sources));

  spdlog::info("HTTP /motion server listening on http://{}:{}", host, port);
  return server;
}

}  // namespace talviq
