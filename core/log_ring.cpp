#include "core/log_ring.hpp"

#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <string_view>

#include "core/text_util.hpp"

namespace talviq {

void LogRing::log(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  std::lock_guard lock(mutex_);
  if (!formatter_) formatter_ = std::make_unique<spdlog::pattern_formatter>();
  formatter_->format(msg, formatted);
  std::string_view text(formatted.data(), formatted.size());
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);

  Line line{next_seq_++, cut_line(text, kLongestLine)};
  if (lines_.size() < capacity_) {
    lines_.push_back(std::move(line));
  } else {
    lines_[head_] = std::move(line);
    head_ = (head_ + 1) % capacity_;
  }
  if (msg.level == spdlog::level::warn) ++counts_.warnings;
  if (msg.level >= spdlog::level::err && msg.level != spdlog::level::off) ++counts_.errors;
  for (const auto& [id, wake] : wakers_)
    wake();
}

void LogRing::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void LogRing::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

std::vector<LogRing::Line> LogRing::since(std::uint64_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<Line> out;
  const std::uint64_t held = lines_.size();
  const std::uint64_t first = next_seq_ - held;
  from = std::max(from, first);
  out.reserve(next_seq_ - std::min(from, next_seq_));
  for (std::uint64_t seq = from; seq < next_seq_; ++seq)
    out.push_back(lines_[(head_ + (seq - first)) % lines_.size()]);
  return out;
}

std::uint64_t LogRing::next_seq() const {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

LogRing::Counts LogRing::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::uint64_t LogRing::subscribe(Waker wake) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_waker_++;
  wakers_.emplace_back(id, std::move(wake));
  return id;
}

void LogRing::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [id](const auto& entry) { return entry.first == id; });
}

std::shared_ptr<LogRing> process_log_ring() {
  static const auto ring = std::make_shared<LogRing>();
  return ring;
}

}  // namespace talviq
