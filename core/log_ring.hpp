// The last lines of the process log, for readers on other threads: the browser console's log
// stream reads them from here, and is told of each new line without asking.
#pragma once

#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talviq {

class LogRing final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kLines = 200;
  // A record longer than this is cut, with a note of its length: a client can make the daemon
  // log a line of a megabyte, which every reader would be sent whole.
  static constexpr std::size_t kLongestLine = 4000;

  struct Line {
    std::uint64_t seq;  // 1 for the first line the process logged, then one more each line
    std::string text;   // formatted as in the log, without its line end
  };
  struct Counts {
    std::uint64_t warnings = 0;
    std::uint64_t errors = 0;  // ERROR and CRITICAL
  };
  // Called on the thread that logs, with the ring locked, once after each new line: it may
  // only hand the news over to another thread, and must neither log nor read the ring.
  using Waker = std::function<void()>;

  explicit LogRing(std::size_t capacity = kLines) : capacity_(capacity) {}

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // The lines still held whose number is `from` or later, oldest first.
  std::vector<Line> since(std::uint64_t from) const;
  // The number the next line will get.
  std::uint64_t next_seq() const;
  Counts counts() const;

  std::uint64_t subscribe(Waker wake);
  // Once this returns, that waker is not running and will not be called again.
  void unsubscribe(std::uint64_t id);

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::vector<Line> lines_;  // a ring: the oldest at head_ once it is full
  std::size_t head_ = 0;
  std::uint64_t next_seq_ = 1;
  Counts counts_;
  std::vector<std::pair<std::uint64_t, Waker>> wakers_;
  std::uint64_t next_waker_ = 1;
};

// The ring that the process-wide logger writes into, whichever sink it was given.
std::shared_ptr<LogRing> process_log_ring();

}  // namespace talviq
