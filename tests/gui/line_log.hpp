// The process-wide log kept line by line, readable while other threads log.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.hpp"

namespace talviq::test {

// The base class locks mutex_ before it calls sink_it_, and lines() takes that same mutex, so a
// reader never sees a line half added. The overrides must not lock it themselves, because
// std::mutex is not recursive.
class LineLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so the caller can walk it while other threads go on
    // logging.
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    lines_.emplace_back(text.data(), text.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Installed for the life of one test; the logger lets go of it afterwards.
class LineLog {
 public:
  // The sink is shared: sink_ keeps it readable here while the logger writes to it.
  LineLog() : sink_(std::make_shared<LineLogSink>()) { install_log_sink(sink_); }
  ~LineLog() { install_log_sink(std::make_shared<spdlog::sinks::null_sink_mt>()); }
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  // Counts lines that hold the text, not occurrences: a line with the text twice adds 1.
  int count(std::string_view text) const {
    const auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  std::string joined() const {
    std::string out;
    for (const auto& line : lines())
      out += line;
    return out;
  }

 private:
  std::shared_ptr<LineLogSink> sink_;
};

}  // namespace talviq::test
