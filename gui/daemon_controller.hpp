// Runs the daemon core inside the control panel: each run on a background thread "ble-daemon"
// with a loop and a hub of its own, started at launch and by Start, ended by Stop or by
// closing the window. The UI thread hands work to the run's loop with submit().
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/constants.hpp"
#include "switchbot/motion_state.hpp"

namespace talviq {

// The start-up steps of a panel run, named by what each does: a failed start says which step
// it ended in, and tests stop a run after any of them.
namespace start_step {
inline constexpr std::string_view create_hub = "creating the hub";
inline constexpr std::string_view configure_poller =
    "configuring the motion poller from the configuration file";
inline constexpr std::string_view open_motion_endpoint = "opening the motion endpoint";
inline constexpr std::string_view open_ws_server = "opening the WebSocket server";
inline constexpr std::string_view start_poller = "starting the motion poller";
inline constexpr std::string_view start_status_loop = "starting the status loop";
inline constexpr std::string_view wait_for_stop = "waiting for the stop signal";
}  // namespace start_step

struct HostOptions {
  std::string ws_host{WS_HOST};
  std::uint16_t ws_port = WS_PORT;  // 0: any free port (tests)
  std::string http_host{HTTP_HOST};
  std::uint16_t http_port = HTTP_PORT;
  std::chrono::milliseconds status_interval{1000};
  HubTimings hub_timings;
  // The Bluetooth LE central of each run; by default the one TALVIQ_BLE_BACKEND names.
  std::function<std::shared_ptr<BleCentral>(boost::asio::any_io_executor)> make_central;
  // Called on the daemon thread after each start-up step (start_step::create_hub …
  // start_step::start_status_loop): tests stop a run there.
  std::function<void(std::string_view step)> after_step;
};

// How a run ended, told once its thread is done with everything.
struct RunEnd {
  bool failed = false;  // its start-up failed: it never served
  std::string step;     // the start-up step it failed in
  std::string error;    // the failure's text
  // The failure was a port that another program holds (the headless daemon, say).
  std::optional<std::uint16_t> port_in_use;
};

// How one piece of submitted work ended: its value, or the text of its failure. Work that
// never ran (the run ended first) fails too, so a waiting caller always hears back.
template <typename T>
struct WorkResult {
  std::optional<T> value;
  std::string error;
  // The failure is the end of the daemon run: the work was dropped unrun or cancelled
  // halfway, so a caller can say that rather than show a failure of the work itself.
  bool interrupted = false;
  bool ok() const { return value.has_value(); }
};

// What submit() gives back: the end of the work, told once.
template <typename T>
class Completion {
 public:
  using Callback = std::function<void(const WorkResult<T>&)>;

  // The callback runs on the daemon thread when the work ends, or at once on this thread
  // when it has ended already. It must post any UI work to the UI thread.
  void then(Callback callback) {
    std::unique_lock lock(mutex_);
    if (!result_) {
      callback_ = std::move(callback);
      return;
    }
    const WorkResult<T> result = *result_;
    lock.unlock();
    callback(result);
  }

  bool done() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }

  // Blocks the caller; for tests and tools, never for the UI thread.
  std::optional<WorkResult<T>> wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return result_.has_value(); });
    return result_;
  }

  // The first call wins; later ones change nothing.
  void complete(WorkResult<T> result) {
    std::unique_lock lock(mutex_);
    if (result_) return;
    result_ = std::move(result);
    Callback callback = std::exchange(callback_, nullptr);
    const WorkResult<T> copy = *result_;
    lock.unlock();
    changed_.notify_all();
    if (callback) callback(copy);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<WorkResult<T>> result_;
  Callback callback_;
};

namespace host_detail {

template <typename Awaitable>
using AwaitedValue = typename Awaitable::value_type;

template <typename R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Completes the handle with a failure when the work is dropped without having run.
template <typename T>
class DropGuard {
 public:
  explicit DropGuard(std::shared_ptr<Completion<T>> completion)
      : completion_(std::move(completion)) {}
  ~DropGuard() {
    completion_->complete({std::nullopt, "daemon loop closed before the work ran", true});
  }
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;

 private:
  std::shared_ptr<Completion<T>> completion_;
};

std::string failure_text(std::exception_ptr failure);

// A coroutine of its own with everything taken by value: it outlives the call that made it.
// It holds the guard until it has completed the handle itself.
template <typename T, typename Work>
boost::asio::awaitable<void> run_work(Work work, BleManager& hub,
                                      std::shared_ptr<Completion<T>> completion,
                                      std::shared_ptr<DropGuard<T>> guard) {
  WorkResult<T> result;
  std::exception_ptr failure;
  try {
    auto task = work(hub);
    if constexpr (std::is_same_v<decltype(task), boost::asio::awaitable<void>>) {
      co_await std::move(task);
      result.value.emplace();
    } else {
      result.value.emplace(co_await std::move(task));
    }
  } catch (const std::exception& e) {
    failure = std::current_exception();
    result.interrupted = is_cancellation(e);  // only the run's end cancels submitted work
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) result.error = failure_text(failure);
  completion->complete(std::move(result));
  guard.reset();
}

}  // namespace host_detail

class DaemonController {
 public:
  using StatusCallback =
      std::function<void(int connected, int clients, std::vector<AdapterStatus> adapters)>;
  using DevicesCallback = std::function<void(std::vector<DeviceSummary> devices)>;
  using SwitchBotCallback = std::function<void(MotionState state)>;
  using Task = std::function<boost::asio::awaitable<void>(BleManager&)>;

  // Starts nothing. The three callbacks are called on the daemon thread, once a second while
  // a run is alive, in this order.
  DaemonController(StatusCallback status_cb, DevicesCallback devices_cb,
                   SwitchBotCallback switchbot_cb, HostOptions options = {});
  // Stops the run and waits for its end, so that no callback outlives the host.
  ~DaemonController();
  DaemonController(const DaemonController&) = delete;
  DaemonController& operator=(const DaemonController&) = delete;

  // The panel's local listener, registered with the hub of every run. Set before start().
  LocalListener add_local_listener_fn;
  // Called on the daemon thread as the last thing each run does, when thread_alive() has
  // turned false: after a stop, and after a start-up that failed. Set before start().
  std::function<void(const RunEnd&)> run_ended_fn;

  // A new run unless the thread of the last one is still alive. Returns at once.
  void start();
  // Asks the run to end, at any moment after start(); returns at once.
  void stop();
  // Whether the thread of the current run exists and has not finished.
  bool thread_alive() const;
  // Waits until the thread of the current run has finished; false after `limit`.
  bool wait_stopped(std::chrono::milliseconds limit) const;
  // stop(), then waits until the run has ended, its clean-up done.
  void stop_and_wait();

  // The hub of the current or last run; null before the first run has made one. Its loop
  // may be closed: from the UI thread only its thread-safe parts (the poller's settings and
  // snapshot) may be touched; everything else goes through submit().
  std::shared_ptr<BleManager> manager() const;

  // Hands `work` (called with the run's hub, giving an awaitable) to the daemon loop. Null
  // when no run has been started or its loop is closed.
  template <typename Work>
  auto submit(Work work) {
    using R = host_detail::AwaitedValue<std::invoke_result_t<Work&, BleManager&>>;
    using T = host_detail::Stored<R>;
    auto completion = std::make_shared<Completion<T>>();
    auto guard = std::make_shared<host_detail::DropGuard<T>>(completion);
    Task task = [work = std::move(work), completion, guard](BleManager& hub) {
      return host_detail::run_work<T>(work, hub, completion, guard);
    };
    if (!post_task(std::move(task))) completion.reset();
    return completion;
  }

  // The ports of the current run once it has bound them, 0 before: tests let the system pick.
  std::uint16_t ws_port() const;
  std::uint16_t http_port() const;

 private:
  struct Run;

  bool post_task(Task task);
  std::shared_ptr<Run> current_run() const;

  // The body of the thread "ble-daemon": runs the loop until the run has ended, then closes it.
  void _run(std::shared_ptr<Run> run);
  // The start-up steps, the wait for the stop signal, then the clean-up and the end of the run.
  boost::asio::awaitable<void> _main(Run& run);
  // On the loop, handed over by stop(): ends the wait for the stop signal.
  static void _shutdown(Run& run);
  // While the WebSocket server is still open: the poller stopped, the devices disconnected,
  // the motion endpoint shut down.
  boost::asio::awaitable<void> _cleanup(Run& run);
  // What every run does last, also after a failed start-up: servers closed, every task of
  // the hub cancelled and joined.
  boost::asio::awaitable<void> _close_run(Run& run);
  boost::asio::awaitable<void> _status_loop(Run& run);
  void status_pass(BleManager& hub);

  std::unique_ptr<BleManager> make_hub(const boost::asio::any_io_executor& executor);
  void publish_hub(Run& run);
  void after_step(std::string_view step) const;

  const StatusCallback status_cb_;
  const DevicesCallback devices_cb_;
  const SwitchBotCallback switchbot_cb_;
  const HostOptions options_;

  mutable std::mutex mutex_;  // guards the three members below
  std::shared_ptr<Run> run_;
  std::shared_ptr<BleManager> manager_;
  std::thread thread_;
};

}  // namespace talviq
