// Blocking work for tasks on a loop: the job runs on a worker thread while the task that awaits
// it stays suspended, and the task resumes on its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "core/wire_json.hpp"

namespace talviq {

// Runs `job` on one of a few worker threads and gives its value, or rethrows its exception.
// Cancelling the awaiting task (terminal cancellation) ends it at once with operation_aborted;
// the job runs on, its outcome is dropped, and it never touches the task again. The job must
// hold everything it uses by value: it may outlive the task and its loop.
boost::asio::awaitable<Json> run_on_worker(std::function<Json()> job);

}  // namespace talviq
