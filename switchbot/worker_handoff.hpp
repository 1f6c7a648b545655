// Blocking work for tasks on a loop: the job runs on a worker thread while the task that awaits
// it stays suspended, and the task resumes on its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/wire_json.hpp"

namespace talviq {

// Which threads run a job, and what becomes of it once nobody waits for it any more.
enum class WorkerLane {
  // A few threads for cloud requests. A job whose task has gone before a thread took it up is
  // dropped unrun: its caller no longer wants the answer, and the request carries credentials.
  cloud,
  // One thread, so that jobs run in the order given (settings saves: the last one wins). Every
  // job runs, whether or not its task still waits.
  settings,
};

// A job replaced in its queue by a newer one of the same kind before it started.
class WorkerJobReplaced : public std::runtime_error {
 public:
  WorkerJobReplaced() : std::runtime_error("replaced by a newer request before it was sent") {}
};

// Runs `job` on a thread of `lane` and gives its value, or rethrows its exception. Cancelling
// the awaiting task (terminal cancellation) ends it at once with operation_aborted; the job
// runs on (or, on the cloud lane, is dropped if no thread has taken it up), its outcome is
// dropped, and it never touches the task again. The job must hold everything it uses by value:
// it may outlive the task and its loop.
//
// With a `kind` ("discovery", "poll"), at most one job of that kind waits for a thread: a
// newer one replaces it, and the older task fails with WorkerJobReplaced.
boost::asio::awaitable<Json> run_on_worker(std::function<Json()> job,
                                           WorkerLane lane = WorkerLane::cloud,
                                           std::string kind = {});

}  // namespace talviq
