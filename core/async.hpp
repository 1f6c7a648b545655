// The loop's shared vocabulary: awaited operations that report errors as values, and one test
// that tells a cancelled task from a failed one.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <exception>

#include "core/clock.hpp"

namespace talviq {

// Awaited operations on types that use this token give (error_code, results...) instead of
// throwing, so that an expected end (a closed peer, a woken timer) is no exception.
using DefaultToken = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
using SteadyTimer = DefaultToken::as_default_on_t<Timer>;

// The task was cancelled (its owner stops it, or the loop shuts down): not a failure, so
// nothing to log or to report to a client.
bool is_cancellation(const boost::system::error_code& error);
bool is_cancellation(const std::exception& error);

// Ends the current task the way a cancelled operation would.
[[noreturn]] void throw_cancelled();

// Waits on the loop's clock; a cancellation ends the task, as any awaited operation's does.
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration);

}  // namespace talviq
