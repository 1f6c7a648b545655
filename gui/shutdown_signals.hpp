// SIGTERM (a desktop session logging out), SIGINT (Ctrl-C) and SIGHUP (the terminal gone), and
// the loss of the display connection, end the panel as closing its window does: the daemon
// run stops in order, every device disconnected, and the program ends with status 0.
#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

namespace talviq {

class App;

class ShutdownSignals final : public QObject {
 public:
  // For as long as it lives, one at a time; afterwards these signals are ignored, so that the
  // program ends in order.
  explicit ShutdownSignals(App& app);
  ~ShutdownSignals() override;
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

  void read_signals();

  App& app_;
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace talviq
