#include "daemon/bridge/log_stream.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "core/log_ring.hpp"
#include "daemon/bridge/console_http.hpp"
#include "switchbot/switchbot_poller.hpp"

namespace talviq {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string log_event(std::uint64_t seq, const std::string& text, const MotionSource* redactor) {
  const std::string line = redactor ? redactor->without_credentials(text) : text;
  std::string out = "id: " + std::to_string(seq) + "\n";
  // A line break ends a field, so each of the record's own lines is a field of its own; the
  // browser joins them again with line feeds.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find_first_of("\r\n", start);
    out += "data: ";
    out.append(line, start, end == std::string::npos ? std::string::npos : end - start);
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

// One reader of the stream, from the hand-over of its connection to its close. What waits
// for the reader is held here, within the limits; the loop never waits for it.
class LogStreams::Stream : public std::enable_shared_from_this<Stream> {
 public:
  using List = std::list<std::shared_ptr<Stream>>;

  Stream(tcp::socket socket, const LogStreamLimits& limits, const MotionSource* redactor,
         List& list)
      : socket_(std::move(socket)),
        watchdog_(socket_.get_executor()),
        limits_(limits),
        redactor_(redactor),
        list_(list) {
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  void start(List::iterator self, std::uint64_t from, const LogRing& ring) {
    self_ = self;
    listed_ = true;
    next_seq_ = from;
    pending_ = log_stream_head();
    watch_reads();
    catch_up(ring);
  }

  // Queues the lines logged since the last call, and writes them when no write is under way.
  void catch_up(const LogRing& ring) {
    if (closed_) return;
    for (const LogRing::Line& line : ring.since(next_seq_)) {
      pending_ += log_event(line.seq, line.text, redactor_);
      ++pending_lines_;
      next_seq_ = line.seq + 1;
    }
    if (!writing_) {
      write();
    } else if (pending_lines_ > limits_.max_backlog_lines ||
               pending_.size() > limits_.max_backlog_bytes) {
      cut_off("too far behind");
    }
  }

  // The reader's connection ends; what it was sent last may be lost.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (listed_) list_.erase(self_);
    listed_ = false;
    watchdog_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void write() {
    if (pending_.empty() || closed_) return;
    written_ = std::move(pending_);
    pending_.clear();
    pending_lines_ = 0;
    writing_ = true;
    const std::uint64_t write_id = ++write_id_;
    watchdog_.expires_after(limits_.send_timeout);
    watchdog_.async_wait([self = shared_from_this(), write_id](boost::system::error_code ec) {
      if (!ec && self->writing_ && self->write_id_ == write_id) {
        self->cut_off("it took no data for " + std::to_string(self->limits_.send_timeout.count()) +
                      " ms");
      }
    });
    asio::async_write(socket_, asio::buffer(written_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->watchdog_.cancel();
                        if (ec) return self->close();  // the reader went away
                        self->write();
                      });
  }

  // The reader sends nothing after its request; a read that ends tells that it has gone.
  void watch_reads() {
    socket_.async_read_some(asio::buffer(scrap_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->watch_reads();
                            });
  }

  void cut_off(const std::string& why) {
    if (closed_) return;
    spdlog::warn("Log stream client {} cut off: {} ({} lines, {} bytes waiting)", peer_, why,
                 pending_lines_, pending_.size());
    close();
  }

  tcp::socket socket_;
  asio::steady_timer watchdog_;
  const LogStreamLimits limits_;
  const MotionSource* redactor_;
  List& list_;
  List::iterator self_;
  bool listed_ = false;
  bool closed_ = false;
  std::string peer_;
  std::uint64_t next_seq_ = 0;
  std::string pending_;  // waiting behind the write under way
  std::size_t pending_lines_ = 0;
  std::string written_;  // the write under way
  bool writing_ = false;
  std::uint64_t write_id_ = 0;
  char scrap_[512];
};

LogStreams::LogStreams(asio::io_context& context, std::shared_ptr<LogRing> ring,
                       std::shared_ptr<const MotionSource> redactor, LogStreamLimits limits)
    : context_(context), ring_(std::move(ring)), redactor_(std::move(redactor)), limits_(limits) {
  if (!ring_) return;
  waker_ = ring_->subscribe([this, woken = woken_] {
    if (woken->exchange(true)) return;
    asio::post(context_, [this, woken] {
      woken->store(false);
      catch_up();
    });
  });
}

LogStreams::~LogStreams() {
  if (ring_) ring_->unsubscribe(waker_);
  close_all();
}

void LogStreams::open(tcp::socket socket, std::optional<std::uint64_t> last_seen) {
  if (!ring_) return;
  while (!streams_.empty() && streams_.size() >= limits_.max_streams) {
    const auto oldest = streams_.front();  // the page that opened it has most likely gone
    oldest->close();
  }
  // An id from before this process (a restarted daemon) names nothing here: all lines then.
  std::uint64_t from = 0;
  if (last_seen && *last_seen < ring_->next_seq()) from = *last_seen + 1;
  auto stream = std::make_shared<Stream>(std::move(socket), limits_, redactor_.get(), streams_);
  streams_.push_back(stream);
  stream->start(std::prev(streams_.end()), from, *ring_);
}

void LogStreams::close_all() {
  while (!streams_.empty()) {
    const auto stream = streams_.front();
    stream->close();
  }
}

void LogStreams::catch_up() {
  // A stream cut off on the way leaves the list: go through a copy.
  const std::vector<std::shared_ptr<Stream>> streams(streams_.begin(), streams_.end());
  for (const auto& stream : streams)
    stream->catch_up(*ring_);
}

}  // namespace talviq
