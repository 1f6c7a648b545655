#include "core/async_mutex.hpp"

namespace talviq {

namespace asio = boost::asio;

asio::awaitable<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto turn = std::make_shared<AsyncEvent>(executor_);
  waiters_.push_back(turn);
  try {
    co_await turn->wait();  // returns once handed the lock, even if cancelled meanwhile
  } catch (const std::exception&) {
    std::erase(waiters_, turn);  // cancelled before its turn came
    throw;
  }
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Handed over: the lock stays taken.
  const auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->notify();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::scoped() {
  co_await lock();
  co_return Guard(*this);
}

}  // namespace talviq
