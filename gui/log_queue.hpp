// The log pipeline of the control panel: every thread that logs puts formatted records into a
// bounded queue, and the UI thread drains it into the Logs tab.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talviq {

// First in, first out, with a fixed capacity. A put never waits: when the queue is full the
// entry is lost, so that no logging thread, the daemon loop above all, waits for the view.
class LogQueue {
 public:
  static constexpr std::size_t kCapacity = 10'000;

  explicit LogQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Called by the put that finds the queue empty, on the putting thread, under the queue's
  // lock: the consumer can sleep until there is something to take, and no put slips between
  // its last take and its going to sleep. It must return at once and never log. Null: none.
  void set_on_first(std::function<void()> on_first);

  bool try_put(std::string entry);
  // Up to `limit` entries, oldest first; fewer when the queue runs empty.
  std::vector<std::string> take(std::size_t limit);
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> entries_;
  std::function<void()> on_first_;
};

// The longest entry the view is given, in bytes: a client can make the daemon log a line of
// a megabyte, which the view would hold and lay out whole.
inline constexpr std::size_t kLongestEntry = 4000;

// The panel's handler of the process-wide logger: it formats each record with the shared
// record format, cuts it to kLongestEntry, and puts the text into the queue. One record is
// one entry, its trace lines included.
class TkQueueHandler final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit TkQueueHandler(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::shared_ptr<LogQueue> queue_;
};

// The tag, and so the colour, of one entry in the log view: a plain search over the whole
// entry, WARNING before ERROR before DEBUG.
enum class LogTag { info, warning, error, debug };
LogTag log_tag(std::string_view entry);

}  // namespace talviq
