#include "gui/log_queue.hpp"

#include <algorithm>

#include "core/text_util.hpp"

namespace talviq {

void LogQueue::set_on_first(std::function<void()> on_first) {
  std::lock_guard lock(mutex_);
  on_first_ = std::move(on_first);
}

bool LogQueue::try_put(std::string entry) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity_) return false;
  entries_.push_back(std::move(entry));
  if (entries_.size() == 1 && on_first_) on_first_();
  return true;
}

std::vector<std::string> LogQueue::take(std::size_t limit) {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(limit, entries_.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  return out;
}

std::size_t LogQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TkQueueHandler::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string_view text(formatted.data(), formatted.size());
  // The view adds its own line break after each entry.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  queue_->try_put(cut_line(text, kLongestEntry));
}

LogTag log_tag(std::string_view entry) {
  const auto has = [entry](std::string_view word) {
    return entry.find(word) != std::string_view::npos;
  };
  // An error entry whose message quotes "[WARNING]" is therefore tagged as a warning.
  if (has("[WARNING]")) return LogTag::warning;
  if (has("[ERROR]") || has("[CRITICAL]")) return LogTag::error;
  if (has("[DEBUG]")) return LogTag::debug;
  return LogTag::info;
}

}  // namespace talviq
