#include "gui/shutdown_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QtGlobal>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "gui/app.hpp"

namespace talviq {

namespace {

// The handler may only write to the pipe: the UI thread reads it and does the rest.
std::atomic<int> g_write_end{-1};
// The panel to stop when the display goes, and the message handler before ours.
std::atomic<App*> g_app{nullptr};
QtMessageHandler g_previous_handler = nullptr;

void on_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const auto written = ::write(g_write_end.load(), &byte, 1);
  errno = saved;
}

// Qt says so just before it ends the program with exit(), which would destroy the process's
// statics under the daemon thread. This is the last moment when nothing is gone yet.
bool display_lost(QtMsgType type, const QString& message) {
  return type == QtWarningMsg && (message.startsWith(QLatin1String("The X11 connection broke")) ||
                                  message.startsWith(QLatin1String("The Wayland connection")));
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_previous_handler) g_previous_handler(type, context, message);
  if (!display_lost(type, message)) return;
  App* app = g_app.exchange(nullptr);
  if (!app) return;
  // The window cannot close any more, but the run still stops in order before the program
  // ends, as it does when the window closes.
  app->end_daemon_run();
  std::_Exit(0);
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
  for (const int signal : kSignals)
    ::sigaction(signal, &action, nullptr);

  g_app = &app_;
  g_previous_handler = qInstallMessageHandler(on_message);
}

ShutdownSignals::~ShutdownSignals() {
  if (!notifier_) return;
  qInstallMessageHandler(g_previous_handler);
  g_app = nullptr;
  // The window has closed and the program ends in order: a further signal (a second Ctrl-C)
  // must not cut the run's clean-up short, as the default action would.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal : kSignals)
    ::sigaction(signal, &ignore, nullptr);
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

}  // namespace talviq
