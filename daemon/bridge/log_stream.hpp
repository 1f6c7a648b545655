// The browser console's log stream (Server-Sent Events): the lines the ring holds first, then
// every new line as it is logged. The streams live on the motion endpoint's loop; the ring
// wakes that loop when a line arrives, so nothing polls.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace talviq {

class LogRing;
class MotionSource;

// A stalled reader is bounded as a stalled WebSocket client is.
struct LogStreamLimits {
  // Streams at once; a new one beyond it closes the oldest.
  std::size_t max_streams = 8;
  // What may wait behind the write under way; a stream that falls further behind is cut off.
  std::size_t max_backlog_lines = 1'000;
  std::size_t max_backlog_bytes = 256 * 1024;
  // A write that the reader has not taken within this cuts the stream off.
  std::chrono::milliseconds send_timeout{5'000};
};

// One line as an event of the stream: its number as the id, and each of its own lines as a
// data field; with the credentials that `redactor` holds hidden.
std::string log_event(std::uint64_t seq, const std::string& text, const MotionSource* redactor);

class LogStreams {
 public:
  // `redactor`: the motion poller whose credentials never leave in a line; may be null.
  LogStreams(boost::asio::io_context& context, std::shared_ptr<LogRing> ring,
             std::shared_ptr<const MotionSource> redactor, LogStreamLimits limits = {});
  ~LogStreams();
  LogStreams(const LogStreams&) = delete;
  LogStreams& operator=(const LogStreams&) = delete;

  // On the loop: takes over a connection whose request asked for the stream. `last_seen`: the
  // id a reconnecting browser sends (Last-Event-ID); the lines after it follow, else all held.
  void open(boost::asio::ip::tcp::socket socket, std::optional<std::uint64_t> last_seen);
  // On the loop, or once it has ended.
  void close_all();
  std::size_t size() const { return streams_.size(); }

  class Stream;

 private:
  void catch_up();

  boost::asio::io_context& context_;
  std::shared_ptr<LogRing> ring_;
  std::shared_ptr<const MotionSource> redactor_;
  const LogStreamLimits limits_;
  std::list<std::shared_ptr<Stream>> streams_;  // oldest first
  std::uint64_t waker_ = 0;
  // Whether a catch-up has been posted and not yet run: a burst of lines wakes the loop once.
  std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace talviq
