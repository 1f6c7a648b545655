// A value that one thread replaces whole and another reads whole: the daemon thread hands the
// UI its latest device list and motion state this way.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace talviq {

template <typename T>
class Latest {
 public:
  Latest() : value_(std::make_shared<const T>()) {}

  void set(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(fresh);  // the old value goes outside the lock
  }

  // Replaces the value unless it equals the current one; says whether it did. The daemon
  // thread hands the same list over every second, and only a change is worth a redraw.
  bool set_if_changed(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    if (*fresh == *value_) return false;
    value_.swap(fresh);
    return true;
  }

  // The value current now; it never changes afterwards.
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace talviq
