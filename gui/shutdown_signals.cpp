#include "gui/shutdown_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "gui/app.hpp"

namespace talviq {

namespace {

// The handler may only write to the pipe: the UI thread reads it and does the rest.
std::atomic<int> g_write_end{-1};
// The panel to stop when the program ends through exit() while it runs.
std::atomic<App*> g_app{nullptr};

void on_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const auto written = ::write(g_write_end.load(), &byte, 1);
  errno = saved;
}

}  // namespace

ShutdownSignals::ShutdownSignals(App& app) : app_(app) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no pipe: the defaults stay
  g_write_end = pipe_[1];
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { read_signals(); });

  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &action, &previous_[i]);

  static const bool registered = std::atexit(at_exit) == 0;
  if (registered) g_app = &app_;
}

ShutdownSignals::~ShutdownSignals() {
  g_app = nullptr;
  if (!notifier_) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &previous_[i], nullptr);
  g_write_end = -1;
  delete notifier_;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void ShutdownSignals::read_signals() {
  unsigned char bytes[16];
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
  app_._on_close();  // once: a later signal finds the window closing already
}

void ShutdownSignals::at_exit() {
  App* app = g_app.exchange(nullptr);
  if (!app) return;  // the normal way out: nothing is running any more
  // The program is being ended under the window, which cannot close any more: the run
  // still stops in order before the process goes, as it does when the window closes.
  app->end_daemon_run();
  std::_Exit(0);
}

}  // namespace talviq
