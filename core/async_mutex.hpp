// A first-come, first-served lock for tasks on one loop: waiters get it in the order they
// asked, and a waiter that is cancelled leaves the queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <utility>

#include "core/async_event.hpp"

namespace talviq {

class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::awaitable<void> lock();
  // Takes the lock when it is free, without waiting.
  bool try_lock() { return !std::exchange(locked_, true); }
  void unlock();

  // Holds the lock until the end of a scope; awaited through `co_await mutex.scoped()`.
  class Guard {
   public:
    explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };
  boost::asio::awaitable<Guard> scoped();

 private:
  boost::asio::any_io_executor executor_;
  bool locked_ = false;
  std::deque<std::shared_ptr<AsyncEvent>> waiters_;  // told when their turn comes
};

}  // namespace talviq
