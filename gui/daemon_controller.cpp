#include "gui/daemon_controller.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdlib>
#include <typeinfo>

#include "core/async.hpp"
#include "core/async_event.hpp"
#include "core/logging.hpp"
#include "core/task_group.hpp"
#include "daemon/ble/central_factory.hpp"
#include "daemon/bridge/listen.hpp"
#include "daemon/bridge/motion_http.hpp"
#include "daemon/bridge/ws_server.hpp"
#include "daemon/daemon_run.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace host_detail {

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace host_detail

namespace {

// A touch wakes this thread while the UI thread may be in a drain tick of the log view (about
// 2 ms for 200 lines). A short time slice lets the scheduler switch to this thread at once
// instead of at the end of the tick. Kernels before 6.12 ignore the slice of a normal thread;
// a thread put on a real-time policy (a benchmark does that) keeps it.
void ask_for_a_short_slice() {
  if (::sched_getscheduler(0) != SCHED_OTHER) return;
  // The kernel's struct sched_attr (its first version); glibc 2.36 declares neither it nor
  // sched_setattr, and <linux/sched/types.h> clashes with <sched.h>.
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};
  static_assert(sizeof attr == 48);
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = ::getpriority(PRIO_PROCESS, 0);
  attr.runtime = 100'000;  // ns, the shortest slice the kernel takes
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

std::string exception_type(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
  }
}

// C++ failures carry no stack: the trace says where in the run it failed and what kind of
// failure it was, which is what a user needs to mend a port or a configuration file.
void log_crash(std::exception_ptr failure, std::string_view step) {
  const std::vector<std::string> trace{"in DaemonController::_main, while " + std::string(step),
                                       exception_type(failure)};
  log_with_trace(spdlog::level::err, "daemon thread crashed: " + host_detail::failure_text(failure),
                 trace);
}

RunEnd start_failure(std::exception_ptr failure, std::string_view step) {
  RunEnd end{true, std::string(step), host_detail::failure_text(failure), std::nullopt};
  try {
    std::rethrow_exception(failure);
  } catch (const ListenFailure& e) {
    if (e.error() == boost::asio::error::address_in_use) end.port_in_use = e.port();
  } catch (...) {
  }
  return end;
}

}  // namespace

struct DaemonController::Run : std::enable_shared_from_this<Run> {
  Run(LocalListener l, std::function<void(const RunEnd&)> e)
      : listener(std::move(l)), ended(std::move(e)) {}

  asio::io_context io{1};
  AsyncEvent stop_event{io.get_executor()};
  TaskGroup tasks{io.get_executor()};  // submitted work and the status loop
  const LocalListener listener;
  const std::function<void(const RunEnd&)> ended;
  RunEnd end;  // daemon thread only, until the run has ended
  // Declared after the loop, so they go before it: nothing of a hub may outlive its loop.
  std::unique_ptr<BleManager> hub;
  std::unique_ptr<MotionHttpServer> http_server;
  std::unique_ptr<WsServer> ws_server;

  std::mutex mutex;  // posting and closing exclude each other
  bool open = true;  // the loop takes work; false once it has ended
  // Daemon thread only: work that arrives once the run is ending is dropped unrun.
  bool accepting = true;
  std::atomic<bool> stopping{false};

  std::atomic<std::uint16_t> ws_port{0};
  std::atomic<std::uint16_t> http_port{0};

  mutable std::mutex finished_mutex;
  mutable std::condition_variable finished_changed;
  bool finished = false;

  bool has_finished() const {
    std::lock_guard lock(finished_mutex);
    return finished;
  }

  // Runs `handler` on the loop unless the loop has ended.
  template <typename Handler>
  bool post(Handler handler) {
    std::lock_guard lock(mutex);
    if (!open) return false;
    asio::post(io, std::move(handler));
    return true;
  }
};

DaemonController::DaemonController(StatusCallback status_cb, DevicesCallback devices_cb,
                                   SwitchBotCallback switchbot_cb, HostOptions options)
    : status_cb_(std::move(status_cb)),
      devices_cb_(std::move(devices_cb)),
      switchbot_cb_(std::move(switchbot_cb)),
      options_(std::move(options)) {}

DaemonController::~DaemonController() {
  stop_and_wait();
}

void DaemonController::stop_and_wait() {
  stop();
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

std::shared_ptr<DaemonController::Run> DaemonController::current_run() const {
  std::lock_guard lock(mutex_);
  return run_;
}

void DaemonController::start() {
  std::lock_guard lock(mutex_);
  if (run_ && !run_->has_finished()) return;
  if (thread_.joinable()) thread_.join();  // finished: returns at once
  auto run = std::make_shared<Run>(add_local_listener_fn, run_ended_fn);
  // Queued before anything submit() posts, so that submitted work finds the hub made.
  asio::co_spawn(run->io, _main(*run), asio::detached);
  run_ = run;
  thread_ = std::thread(&DaemonController::_run, this, std::move(run));
}

void DaemonController::stop() {
  const auto run = current_run();
  if (!run || run->stopping.exchange(true)) return;
  // Before the loop has reached its wait, the flag alone ends the run at its next step.
  run->post([r = run.get()] { _shutdown(*r); });
}

void DaemonController::_shutdown(Run& run) {
  run.stop_event.notify();
}

bool DaemonController::thread_alive() const {
  const auto run = current_run();
  return run && !run->has_finished();
}

bool DaemonController::wait_stopped(std::chrono::milliseconds limit) const {
  const auto run = current_run();
  if (!run) return true;
  std::unique_lock lock(run->finished_mutex);
  return run->finished_changed.wait_for(lock, limit, [&] { return run->finished; });
}

std::shared_ptr<BleManager> DaemonController::manager() const {
  std::lock_guard lock(mutex_);
  return manager_;
}

std::uint16_t DaemonController::ws_port() const {
  const auto run = current_run();
  return run ? run->ws_port.load() : 0;
}

std::uint16_t DaemonController::http_port() const {
  const auto run = current_run();
  return run ? run->http_port.load() : 0;
}

bool DaemonController::post_task(Task task) {
  const auto run = current_run();
  if (!run) return false;
  return run->post([r = run.get(), task = std::move(task)] {
    if (!r->accepting || !r->hub) return;  // dropped: the task's guard reports it
    r->tasks.spawn(task(*r->hub));
  });
}

void DaemonController::_run(std::shared_ptr<Run> run) {
  pthread_setname_np(pthread_self(), "ble-daemon");
  ask_for_a_short_slice();
  for (;;) {
    try {
      run->io.run();  // until the run and everything it started have ended
      break;
    } catch (const std::exception& e) {
      spdlog::error("daemon thread crashed: {}", e.what());
    }
  }
  {
    std::lock_guard lock(run->mutex);
    run->open = false;
  }
  // Work posted while the loop was ending is dropped here, and its submitter told so.
  run->io.restart();
  run->io.poll();
  {
    std::lock_guard lock(run->finished_mutex);
    run->finished = true;
  }
  run->finished_changed.notify_all();
  if (run->ended) {
    try {
      run->ended(run->end);
    } catch (const std::exception& e) {
      spdlog::debug("run_ended err: {}", e.what());
    }
  }
}

std::unique_ptr<BleManager> DaemonController::make_hub(const asio::any_io_executor& executor) {
  auto central = options_.make_central ? options_.make_central(executor) : make_central(executor);
  return std::make_unique<BleManager>(executor, std::move(central), options_.hub_timings);
}

void DaemonController::publish_hub(Run& run) {
  std::shared_ptr<BleManager> previous;
  std::lock_guard lock(mutex_);
  previous =
      std::exchange(manager_, std::shared_ptr<BleManager>(run.shared_from_this(), run.hub.get()));
}

void DaemonController::after_step(std::string_view step) const {
  if (options_.after_step) options_.after_step(step);
}

asio::awaitable<void> DaemonController::_main(Run& run) {
  const asio::any_io_executor executor = run.io.get_executor();
  std::exception_ptr failure;
  std::string_view step = start_step::create_hub;
  try {
    if (!run.stopping) {
      run.hub = make_hub(executor);
      publish_hub(run);
      after_step(step);
    }
    if (!run.stopping) {
      step = start_step::configure_poller;
      configure_switchbot_from_config(run.hub->switchbot);
      after_step(step);
    }
    if (!run.stopping) {
      step = start_step::open_motion_endpoint;
      run.http_server =
          start_http_server(http_sources(*run.hub), options_.http_host, options_.http_port);
      run.http_port = run.http_server->port();
      after_step(step);
    }
    if (!run.stopping) {
      step = start_step::open_ws_server;
      run.ws_server = open_ws_server(executor, *run.hub, options_.ws_host, options_.ws_port);
      run.ws_port = run.ws_server->port();
      spdlog::info("WebSocket server listening on ws://{}:{}", options_.ws_host,
                   run.ws_port.load());
      after_step(step);
    }
    if (!run.stopping) {
      step = start_step::start_poller;
      if (run.hub->switchbot.settings().enabled) co_await run.hub->switchbot.start();
      after_step(step);
    }
    if (!run.stopping) {
      step = start_step::start_status_loop;
      run.tasks.spawn(_status_loop(run));
      after_step(step);
    }
    step = start_step::wait_for_stop;
    while (!run.stopping)
      co_await run.stop_event.wait();
  } catch (...) {
    failure = std::current_exception();
  }

  run.accepting = false;
  if (failure) {
    log_crash(failure, step);
    run.end = start_failure(failure, step);
  } else {
    spdlog::info("Daemon shutdown initiated");
    // Before anything is disconnected: the scan loop connects nothing more, and the
    // clean-up's disconnects run side by side, each cut off at its time limit.
    if (run.hub) run.hub->stop();
  }
  // Submitted work and the status loop end first, so that the clean-up finds a quiet hub.
  run.tasks.cancel_all();
  co_await run.tasks.join();
  if (!failure) co_await _cleanup(run);
  co_await _close_run(run);
}

asio::awaitable<void> DaemonController::_cleanup(Run& run) {
  if (run.hub) {
    try {
      co_await run.hub->switchbot.stop();
    } catch (...) {
    }
    // The run is ending: every device at once, each within the disconnect time-out.
    run.hub->stop();
    try {
      co_await run.hub->disconnect_all();
    } catch (const std::exception& e) {
      spdlog::warn("cleanup disconnect_all error: {}", e.what());
    }
  }
  if (run.http_server) {
    run.http_server->shutdown();
    run.http_server.reset();
  }
}

asio::awaitable<void> DaemonController::_close_run(Run& run) {
  // After a failed start-up: the poller may have been started, and the motion endpoint must
  // let go of its port so that the next Start can bind it.
  if (run.hub && run.hub->switchbot.is_running()) {
    try {
      co_await run.hub->switchbot.stop();
    } catch (...) {
    }
  }
  if (run.http_server) {
    run.http_server->shutdown();
    run.http_server.reset();
  }
  if (run.ws_server) {
    try {
      co_await run.ws_server->close();
    } catch (const std::exception& e) {
      spdlog::warn("WebSocket server close error: {}", e.what());
    }
    run.ws_server.reset();
  }
  // Every task of the run ends before its hub can go away.
  if (run.hub) {
    try {
      co_await run.hub->shutdown();
    } catch (const std::exception& e) {
      spdlog::warn("hub shutdown error: {}", e.what());
    }
  }
}

asio::awaitable<void> DaemonController::_status_loop(Run& run) {
  BleManager& hub = *run.hub;
  if (run.listener) hub.local_listeners.push_back(run.listener);
  SteadyTimer pause(run.io.get_executor());
  while (!run.stopping) {
    status_pass(hub);
    pause.expires_after(options_.status_interval);
    const auto [ec] = co_await pause.async_wait();
    if (ec) co_return;  // cancelled: the run is ending
  }
}

void DaemonController::status_pass(BleManager& hub) {
  try {
    std::vector<DeviceSummary> devices = hub.device_summaries();
    const auto connected = std::count_if(devices.begin(), devices.end(),
                                         [](const DeviceSummary& d) { return d.connected; });
    std::stable_sort(
        devices.begin(), devices.end(),
        [](const DeviceSummary& a, const DeviceSummary& b) { return a.number < b.number; });
    status_cb_(static_cast<int>(connected), static_cast<int>(hub.ws_clients.size()),
               hub.central().adapters());
    devices_cb_(std::move(devices));
    switchbot_cb_(hub.switchbot.snapshot());
  } catch (...) {
    // A failing callback costs this pass only.
  }
}

}  // namespace talviq
