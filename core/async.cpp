#include "core/async.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace talviq {

bool is_cancellation(const boost::system::error_code& error) {
  return error == boost::asio::error::operation_aborted;
}

bool is_cancellation(const std::exception& error) {
  // An exception of another type gives null and counts as a failure.
  const auto* system_error = dynamic_cast<const boost::system::system_error*>(&error);
  return system_error != nullptr && is_cancellation(system_error->code());
}

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  Timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace talviq
