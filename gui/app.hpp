// The control panel's window: a top bar with Start, Stop, the training page and the log's
// clear button and the status line; the four tabs; the log view fed from every thread. It
// runs the daemon through DaemonController and starts it as soon as it is built.
#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "daemon/ble_manager.hpp"
#include "gui/battery.hpp"
#include "gui/daemon_controller.hpp"
#include "gui/latest.hpp"
#include "gui/log_queue.hpp"
#include "switchbot/motion_state.hpp"

class QCloseEvent;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;

namespace talviq {

class DeviceActions;
class DevicesTab;
class ElidedLabel;
class LazyPage;
class LogsTab;
class PairingActions;
class PairingTab;
class Prompter;
class SwitchBotActions;
class SwitchBotTab;

// The panel's periods; tests shorten them or stretch them out of the way.
struct UiTimings {
  std::chrono::milliseconds drain{250};  // POLL_MS
  std::size_t drain_batch = 200;
  std::chrono::milliseconds refresh{800};
  std::chrono::milliseconds battery_poll{300'000};
  std::chrono::milliseconds close_delay{500};
  std::chrono::milliseconds pair_scan{4000};
  std::chrono::milliseconds switchbot_auto_discover{2000};
};

struct AppOptions {
  HostOptions host;
  UiTimings timings;
  std::size_t log_capacity = LogQueue::kCapacity;
  // Null: Qt's message boxes.
  std::shared_ptr<Prompter> prompter;
  // Null: the user's default browser.
  std::function<void(const QUrl&)> open_url;
};

inline constexpr const char* WINDOW_TITLE = "TALVIQ BLE Daemon";

class App final : public QMainWindow {
 public:
  static constexpr int POLL_MS = 250;

  explicit App(AppOptions options = {});
  ~App() override;

  // Shows the window and runs the event loop until the window has been closed: by the user,
  // by SIGTERM, SIGINT or SIGHUP, or by the loss of the display.
  int run();
  // Whether the daemon thread is still alive: a run starting, running or cleaning up.
  bool daemon_alive() const;
  // Stops the daemon run and waits until it has ended, for a program about to end without its
  // window; touches no widget.
  void end_daemon_run();

  // Construction steps and the top bar.
  void _setup_logging();
  void _build_ui();
  void _build_tab_bluetooth(QTabWidget* tabs);
  void _build_tab_pairing(QTabWidget* tabs);
  void _build_tab_switchbot(QTabWidget* tabs);
  void _build_tab_logs(QTabWidget* tabs);
  void _start_daemon();
  void _stop_daemon();
  void _open_training();
  // The browser console of the running daemon, at the motion endpoint's address.
  void _open_console();
  void _clear_log();

  // The periodic work of the UI thread.
  void _drain_logs();
  void _refresh_ui();
  void _render_switchbot_state(const std::optional<MotionState>& state);
  void _on_close();

  // Called by the host on the daemon thread; they never touch a widget.
  void _on_status(int connected, int clients, const std::vector<AdapterStatus>& adapters = {});
  void _on_devices(std::vector<DeviceSummary> devs);
  void _on_switchbot(MotionState st);
  void _on_run_ended(const RunEnd& end);

  // Battery display.
  void _on_battery_refresh();
  void _auto_battery_poll();
  void _on_daemon_event(const Json& event);  // daemon thread: the panel's local listener
  void _apply_battery(int number, const BatteryReading& reading);

  DaemonController& controller() { return *controller_; }
  DevicesTab& devices_tab() { return *devices_tab_; }
  // The other tabs are made when first shown; these make them now if they were not.
  PairingTab& pairing_tab();
  SwitchBotTab& switchbot_tab();
  LogsTab& logs_tab();
  QTabWidget& tabs() { return *tabs_; }
  QPushButton& btn_start() { return *btn_start_; }
  QPushButton& btn_stop() { return *btn_stop_; }
  const QTimer& drain_timer() const { return *drain_timer_; }
  const QTimer& refresh_timer() const { return *refresh_timer_; }
  ElidedLabel& status_label() { return *status_label_; }
  QLabel& console_link() { return *console_link_; }
  const QString& status_var() const { return status_var_; }
  bool has_icon() const { return !icon_image_.isNull(); }

  std::shared_ptr<LogQueue> log_queue;
  Latest<std::vector<DeviceSummary>> _devices;
  // Nothing until the first status update of the first daemon run.
  Latest<std::optional<MotionState>> _sb_state;
  std::map<int, BatteryReading> _battery;
  std::set<int> _battery_low_alerted;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // What the panel knows of the daemon run: its last Start or Stop, and the run's end.
  enum class DaemonState {
    stopped,   // no run, or it has ended; Start is enabled
    running,   // started, and not asked to stop; Stop is enabled
    stopping,  // asked to stop, its clean-up still going; neither button until it ends
  };

  void load_icon();
  void use_native_theme();
  void set_status(const QString& text, Qt::TextElideMode elide = Qt::ElideMiddle);
  void arm(QTimer* timer, std::chrono::milliseconds period);
  // The drain and the refresh sleep while they have nothing to do: a queued line, a changed
  // hand-over or a change of the panel's own wakes them. Each leaves a running timer be.
  void arm_drain();
  void arm_refresh();
  // From any thread: the next refresh has something new to draw.
  void request_refresh();
  static void give_back_free_memory();
  // Moves the lines drained before the Logs tab was made into its view.
  void take_log_backlog();
  // The run has ended, on a Stop or at a failed start-up: nothing of it is shown as connected,
  // polling or running any more, and Start comes back.
  void show_run_ended(const RunEnd& end);

  const AppOptions options_;
  std::shared_ptr<Prompter> prompter_;
  QPixmap icon_image_;  // held as long as the window lives
  QString status_var_;
  DaemonState daemon_state_ = DaemonState::stopped;
  bool closing_ = false;
  // Lines drained since freed memory was last given back to the system.
  static constexpr std::size_t kTrimAfterLines = 1000;
  std::size_t drained_since_trim_ = 0;
  // A refresh has been asked for and not yet run; set by whoever hands over new data, so
  // that a second of changes posts once.
  std::atomic<bool> refresh_requested_{false};
  // The status text last posted to the UI thread. The daemon thread's own while a run is
  // alive; cleared by the UI thread before a run starts, so that its first status shows.
  QString last_status_;

  QPushButton* btn_start_ = nullptr;
  QPushButton* btn_stop_ = nullptr;
  ElidedLabel* status_label_ = nullptr;
  QLabel* console_link_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  DevicesTab* devices_tab_ = nullptr;
  PairingTab* pairing_tab_ = nullptr;
  SwitchBotTab* switchbot_tab_ = nullptr;
  LogsTab* logs_tab_ = nullptr;
  LazyPage* pairing_page_ = nullptr;
  LazyPage* switchbot_page_ = nullptr;
  LazyPage* logs_page_ = nullptr;
  // Lines drained while the Logs tab was not yet made, as many as its view would hold.
  std::deque<std::string> log_backlog_;
  QTimer* drain_timer_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
  QTimer* battery_timer_ = nullptr;
  QTimer* close_timer_ = nullptr;

  std::unique_ptr<DeviceActions> device_actions_;
  std::unique_ptr<PairingActions> pairing_actions_;
  std::unique_ptr<SwitchBotActions> switchbot_actions_;
  // Last, so that it goes first: its run ends before anything its callbacks reach.
  std::unique_ptr<DaemonController> controller_;
};

}  // namespace talviq
