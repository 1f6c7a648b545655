#include "gui/app.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <spdlog/spdlog.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QStyleFactory>
#include <QTabWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <iterator>
#include <stdexcept>

#include "core/logging.hpp"
#include "gui/device_actions.hpp"
#include "gui/devices_tab.hpp"
#include "gui/elided_label.hpp"
#include "gui/fonts.hpp"
#include "gui/lazy_page.hpp"
#include "gui/logs_tab.hpp"
#include "gui/pairing_actions.hpp"
#include "gui/pairing_tab.hpp"
#include "gui/panel_style.hpp"
#include "gui/png_image.hpp"
#include "gui/prompter.hpp"
#include "gui/shutdown_signals.hpp"
#include "gui/switchbot_actions.hpp"
#include "gui/switchbot_tab.hpp"
#include "talviq_deployment.hpp"

namespace talviq {

namespace {

// Decodes UTF-8, which the labels with symbols and Japanese text need; the explicit size means the
// view need not end in a null.
QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const char* const kStopped = "Daemon: stopped";
const char* const kConsoleUrl = "http://127.0.0.1:8802/";

// The window icon's largest side. A window manager draws it at 16 to 64 pixels (128 on a
// screen of twice the density), and the window keeps it as long as it lives: the 256-pixel
// drawing would hold 256 KB of it.
constexpr int kIconSide = 128;

// One short line that says why, for the status line: a port that another bridge holds is the
// usual reason, as users run the panel and the headless daemon both.
QString start_failure_line(const RunEnd& end) {
  if (end.port_in_use) {
    return qtext("Daemon: not started — port ") + QString::number(*end.port_in_use) +
           qtext(" in use (is talviq-daemon or its user service running?)");
  }
  return qtext("Daemon: not started — ") + qtext(end.error).simplified();
}

// Where the program's data files are: beside an installed program's share folder, or else
// the folder that holds the executable.
QDir resource_folder() {
  const QDir bin(QCoreApplication::applicationDirPath());
  const QDir installed(bin.filePath("../share/talviq"));
  if (installed.exists()) return installed;
  return bin;
}

}  // namespace

App::App(AppOptions options) : options_(std::move(options)), status_var_(kStopped) {
  log_queue = std::make_shared<LogQueue>(options_.log_capacity);
  // Any thread may queue a line; the drain runs on this one. Events posted to the window go
  // with it, and ~App() ends the posting before the window goes.
  log_queue->set_on_first([this] {
    QMetaObject::invokeMethod(
        this, [this] { arm_drain(); }, Qt::QueuedConnection);
  });
  _setup_logging();
  setWindowTitle(WINDOW_TITLE);
  resize(880, 620);
  setMinimumSize(720, 480);
  load_icon();
  use_native_theme();
  use_panel_fonts();
  // Qt's painter lends large fills to the global pool's threads; an idle one goes after 2 s
  // rather than 30, so that a window left alone keeps only the threads that have work.
  QThreadPool::globalInstance()->setExpiryTimeout(2000);
  prompter_ = options_.prompter ? options_.prompter : std::make_shared<MessageBoxPrompter>();

  // The host comes before the tabs, which hold on to it; it starts nothing yet.
  controller_ = std::make_unique<DaemonController>(
      [this](int connected, int clients, std::vector<AdapterStatus> adapters) {
        _on_status(connected, clients, adapters);
      },
      [this](std::vector<DeviceSummary> devs) { _on_devices(std::move(devs)); },
      [this](MotionState st) { _on_switchbot(std::move(st)); }, options_.host);
  controller_->add_local_listener_fn = [this](const Json& event) { _on_daemon_event(event); };
  controller_->run_ended_fn = [this](const RunEnd& end) { _on_run_ended(end); };
  device_actions_ = std::make_unique<HostDeviceActions>(*controller_);
  pairing_actions_ = std::make_unique<HostPairingActions>(*controller_);
  switchbot_actions_ = std::make_unique<HostSwitchBotActions>(*controller_);

  _build_ui();

  // One-shot timers, armed again while they have work: the drain while lines wait, the refresh
  // when there is something new to draw, the battery poll every time.
  const auto make_timer = [this](void (App::*tick)()) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, tick] { (this->*tick)(); });
    return timer;
  };
  drain_timer_ = make_timer(&App::_drain_logs);
  refresh_timer_ = make_timer(&App::_refresh_ui);
  battery_timer_ = make_timer(&App::_auto_battery_poll);
  arm_refresh();  // the tables' first drawing
  arm(battery_timer_, options_.timings.battery_poll);

  close_timer_ = new QTimer(this);  // closeEvent routes the request to _on_close
  close_timer_->setSingleShot(true);
  connect(close_timer_, &QTimer::timeout, this, [this] {
    hide();
    QCoreApplication::exit(0);
  });

  _start_daemon();
}

App::~App() {
  log_queue->set_on_first(nullptr);  // the lines of the run's end have no window to go to
  // The run ends before anything that its callbacks reach goes away.
  controller_.reset();
}

int App::run() {
  const ShutdownSignals shutdown(*this);
  show();
  QApplication::exec();
  return 0;
}

// Stays true for a while after Stop, until the run has finished its clean-up, so it can differ
// from started_.
bool App::daemon_alive() const {
  return controller_->thread_alive();
}

void App::end_daemon_run() {
  if (controller_->thread_alive()) spdlog::info("Stopping daemon...");
  controller_->stop_and_wait();
}

void App::arm(QTimer* timer, std::chrono::milliseconds period) {
  timer->start(period);
}

void App::arm_drain() {
  if (!drain_timer_->isActive()) arm(drain_timer_, options_.timings.drain);
}

void App::arm_refresh() {
  if (!refresh_timer_->isActive()) arm(refresh_timer_, options_.timings.refresh);
}

void App::request_refresh() {
  if (refresh_requested_.exchange(true)) return;  // one is on its way
  QMetaObject::invokeMethod(
      this, [this] { arm_refresh(); }, Qt::QueuedConnection);
}

void App::_setup_logging() {
  install_log_sink(std::make_shared<TkQueueHandler>(log_queue));
}

void App::load_icon() {
  try {
    const QDir folder = resource_folder();
#ifdef Q_OS_WIN
    if (folder.exists("talviq.ico")) {
      QApplication::setWindowIcon(QIcon(folder.filePath("talviq.ico")));
      return;
    }
#endif
    const QString png = folder.filePath("talviq.png");
    if (!QFileInfo::exists(png)) return;
    const QImage image = read_png(png);
    if (image.isNull()) throw std::runtime_error("cannot read " + png.toStdString());
    icon_image_ = QPixmap::fromImage(
        image.width() > kIconSide
            ? image.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            : image);
    QApplication::setWindowIcon(QIcon(icon_image_));
    setWindowIcon(QIcon(icon_image_));
  } catch (const std::exception& e) {
    spdlog::debug("icon load skipped: {}", e.what());
  }
}

void App::use_native_theme() {
  if (dynamic_cast<PanelStyle*>(QApplication::style())) return;  // an earlier window set it
  // "windowsvista" is Qt's native Windows look; elsewhere the default style stays.
  QString base = QApplication::style()->name();
  for (const QString& key : QStyleFactory::keys()) {
    if (key.compare("windowsvista", Qt::CaseInsensitive) == 0) base = key;
  }
  QApplication::setStyle(new PanelStyle(base));
}

void App::_build_ui() {
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 8, 8, 8);
  bar->setSpacing(6);  // else it takes the window's 0, and the buttons touch
  btn_start_ = new QPushButton(qtext("▶ Start"));
  btn_stop_ = new QPushButton(qtext("■ Stop"));
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::VLine);
  separator->setFrameShadow(QFrame::Sunken);
  auto* btn_training = new QPushButton(qtext("🌐 Open training.html"));
  auto* btn_clear = new QPushButton(qtext("🗑 Clear log"));
  // Where a browser shows what the bridge sees, also from another machine's SSH tunnel.
  console_link_ = new QLabel(qtext("Console: <a href=\"") + qtext(kConsoleUrl) + qtext("\">") +
                             qtext(kConsoleUrl) + qtext("</a>"));
  console_link_->setTextFormat(Qt::RichText);
  console_link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                         Qt::LinksAccessibleByKeyboard);
  console_link_->setToolTip(
      qtext("The bridge's own page: devices, touches, log (in your browser)"));
  status_label_ = new ElidedLabel(status_var_);
  status_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  bar->addWidget(btn_start_);
  bar->addWidget(btn_stop_);
  bar->addWidget(separator);
  bar->addWidget(btn_training);
  bar->addWidget(btn_clear);
  bar->addSpacing(6);
  bar->addWidget(console_link_);
  bar->addStretch(1);
  bar->addWidget(status_label_);
  layout->addLayout(bar);

  connect(btn_start_, &QPushButton::clicked, this, [this] { _start_daemon(); });
  connect(btn_stop_, &QPushButton::clicked, this, [this] { _stop_daemon(); });
  connect(btn_training, &QPushButton::clicked, this, [this] { _open_training(); });
  connect(btn_clear, &QPushButton::clicked, this, [this] { _clear_log(); });
  connect(console_link_, &QLabel::linkActivated, this, [this] { _open_console(); });

  tabs_ = new QTabWidget;
  auto* tabs_box = new QVBoxLayout;
  tabs_box->setContentsMargins(8, 0, 8, 8);
  tabs_box->addWidget(tabs_);
  layout->addLayout(tabs_box, 1);
  _build_tab_bluetooth(tabs_);
  _build_tab_pairing(tabs_);
  _build_tab_switchbot(tabs_);
  _build_tab_logs(tabs_);
  setCentralWidget(central);
}

void App::_build_tab_bluetooth(QTabWidget* tabs) {
  devices_tab_ = new DevicesTab(*device_actions_, *prompter_, _devices, _battery);
  tabs->addTab(devices_tab_, qtext("🔵 Bluetooth"));
}

void App::_build_tab_pairing(QTabWidget* tabs) {
  pairing_page_ = new LazyPage([this] {
    pairing_tab_ = new PairingTab(*pairing_actions_, *prompter_, options_.timings.pair_scan);
    return pairing_tab_;
  });
  tabs->addTab(pairing_page_, qtext("🔍 ペアリング"));
}

// With credentials saved it discovers the account's devices by itself, once the event loop
// runs, after the daemon has started: then it is made at once.
void App::_build_tab_switchbot(QTabWidget* tabs) {
  switchbot_page_ = new LazyPage([this] {
    switchbot_tab_ =
        new SwitchBotTab(*switchbot_actions_, *prompter_, options_.timings.switchbot_auto_discover);
    switchbot_tab_->_render_switchbot_state(*_sb_state.get());
    return switchbot_tab_;
  });
  tabs->addTab(switchbot_page_, qtext("🌐 SwitchBot"));
  if (SwitchBotTab::discovers_at_start()) switchbot_page_->contents();
}

void App::_build_tab_logs(QTabWidget* tabs) {
  // Laid out by the time it gets them: the view can show the end of what waited.
  logs_page_ =
      new LazyPage([this] { return logs_tab_ = new LogsTab; }, [this] { take_log_backlog(); });
  tabs->addTab(logs_page_, qtext("📜 ログ"));
}

void App::take_log_backlog() {
  {
    const std::vector<std::string> lines(std::make_move_iterator(log_backlog_.begin()),
                                         std::make_move_iterator(log_backlog_.end()));
    std::deque<std::string>().swap(log_backlog_);
    logs_tab_->append_entries(lines);
  }
  give_back_free_memory();
}

PairingTab& App::pairing_tab() {
  pairing_page_->contents();
  return *pairing_tab_;
}

SwitchBotTab& App::switchbot_tab() {
  switchbot_page_->contents();
  return *switchbot_tab_;
}

LogsTab& App::logs_tab() {
  logs_page_->contents();
  return *logs_tab_;
}

void App::_start_daemon() {
  if (controller_->thread_alive()) {
    spdlog::info("daemon already running");
    return;
  }
  spdlog::info("Starting daemon...");
  last_status_.clear();  // no run's thread is alive: this thread may write it
  controller_->start();
  daemon_state_ = DaemonState::running;
  btn_start_->setEnabled(false);
  btn_stop_->setEnabled(true);
  devices_tab_->show_daemon_stopped(false);
  arm_refresh();                // the count says so, though the new run may hand over the same rows
  set_status(qtext(kStopped));  // a failed start's line goes; the first status update follows
}

void App::_stop_daemon() {
  if (!controller_->thread_alive() || daemon_state_ == DaemonState::stopping) return;
  spdlog::info("Stopping daemon...");
  controller_->stop();
  daemon_state_ = DaemonState::stopping;
  // Start comes back by itself when the run has ended: a click before that would find the
  // run still closing its clients and disconnecting its devices.
  btn_start_->setEnabled(false);
  btn_stop_->setEnabled(false);
  set_status(qtext("Daemon: stopping..."));
}

void App::show_run_ended(const RunEnd& end) {
  if (controller_->thread_alive()) return;  // a newer run is under way; its own end follows
  daemon_state_ = DaemonState::stopped;
  btn_start_->setEnabled(true);
  btn_stop_->setEnabled(false);
  if (end.failed) {
    set_status(start_failure_line(end), Qt::ElideRight);
  } else {
    set_status(qtext(kStopped));
  }
  // The rows stay with their readings, but nothing of the run is linked or polling any more.
  std::vector<DeviceSummary> devices = *_devices.get();
  for (DeviceSummary& device : devices)
    device.connected = false;
  _devices.set(std::move(devices));
  if (std::optional<MotionState> state = *_sb_state.get()) {
    state->enabled = false;
    state->detected = false;
    _sb_state.set(std::move(state));
  }
  devices_tab_->show_daemon_stopped(true);
  devices_tab_->_render_devices(*_devices.get());
  _render_switchbot_state(*_sb_state.get());
}

void App::_open_training() {
  const QUrl url(qtext(deployment::kTrainingUrl));
  if (options_.open_url) {
    options_.open_url(url);
  } else {
    QDesktopServices::openUrl(url);
  }
}

void App::_open_console() {
  const QUrl url(qtext(kConsoleUrl));
  if (options_.open_url) {
    options_.open_url(url);
  } else {
    QDesktopServices::openUrl(url);
  }
}

void App::_clear_log() {
  if (logs_tab_) {
    logs_tab_->clear();
  } else {
    std::deque<std::string>().swap(log_backlog_);
  }
}

void App::_drain_logs() {
  std::vector<std::string> entries = log_queue->take(options_.timings.drain_batch);
  if (logs_tab_) {
    logs_tab_->append_entries(entries);
  } else {
    for (std::string& entry : entries)
      log_backlog_.push_back(std::move(entry));
    while (log_backlog_.size() > LogQueue::kCapacity)
      log_backlog_.pop_front();
  }
  drained_since_trim_ += entries.size();
  // Once the queue is empty the drain sleeps; the next line queued arms it again.
  if (log_queue->size() > 0) {
    arm_drain();
  } else if (drained_since_trim_ >= kTrimAfterLines) {
    // A burst has passed: what its lines took on the way (formatted on the logging threads,
    // copied here) is free, and glibc would keep it for later.
    drained_since_trim_ = 0;
    give_back_free_memory();
  }
}

void App::give_back_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void App::_refresh_ui() {
  refresh_requested_ = false;  // before the reads: what is handed over after them asks again
  devices_tab_->_render_devices(*_devices.get());
  _render_switchbot_state(*_sb_state.get());
}

void App::_render_switchbot_state(const std::optional<MotionState>& state) {
  // A sensor's battery is logged when it runs low, seen or not: that needs the tab. Anything
  // else waits until it is shown, and it renders the latest state when it is made.
  if (!switchbot_tab_ && !(state && !state->battery.is_null())) return;
  switchbot_tab()._render_switchbot_state(state);
}

void App::closeEvent(QCloseEvent* event) {
  event->ignore();  // the window goes after the close delay
  _on_close();
}

void App::_on_close() {
  if (closing_) return;  // a second request (another signal, say) changes nothing
  closing_ = true;
  prompter_->close_all();  // the boxes go with the window, and no new one opens
  try {
    _stop_daemon();
  } catch (...) {
    // The window goes all the same.
  }
  close_timer_->start(options_.timings.close_delay);
}

void App::set_status(const QString& text, Qt::TextElideMode elide) {
  status_var_ = text;
  status_label_->set_text(text, elide);
}

void App::_on_status(int connected, int clients, const std::vector<AdapterStatus>& adapters) {
  QString text = qtext("Daemon: ws://127.0.0.1:8801 + http://127.0.0.1:8802 │ Devices: ") +
                 QString::number(connected) + qtext(" │ Clients: ") + QString::number(clients);
  // The adapters in use with their links and slots: where a device that will not link waits.
  if (!adapters.empty()) text += qtext(" │ ") + qtext(slots_text(adapters));
  // The line says this already: a quiet second wakes nobody.
  if (text == last_status_) return;
  last_status_ = text;
  // One that was on its way when Stop was pressed says nothing true any more.
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        if (daemon_state_ == DaemonState::running) set_status(text);
      },
      Qt::QueuedConnection);
}

void App::_on_devices(std::vector<DeviceSummary> devs) {
  if (_devices.set_if_changed(std::move(devs))) request_refresh();
}

void App::_on_switchbot(MotionState st) {
  if (_sb_state.set_if_changed(std::move(st))) request_refresh();
}

void App::_on_run_ended(const RunEnd& end) {
  QMetaObject::invokeMethod(
      this, [this, end] { show_run_ended(end); }, Qt::QueuedConnection);
}

void App::_on_battery_refresh() {
  device_actions_->battery_refresh();
}

void App::_auto_battery_poll() {
  try {
    // The last handed-over list, at most about a second old: it only decides whether a
    // five-minute poll is sent, and reading it does not race the daemon loop. An ended run's
    // hub is still there, and its last list, but nobody to ask.
    if (daemon_state_ == DaemonState::running && device_actions_->has_hub() &&
        !_devices.get()->empty())
      _on_battery_refresh();
  } catch (const std::exception& e) {
    spdlog::debug("auto_battery_poll err: {}", e.what());
  }
  arm(battery_timer_, options_.timings.battery_poll);
}

void App::_on_daemon_event(const Json& event) {
  try {
    // Filtering happens on the daemon thread, so events other than battery reports cost the UI
    // thread nothing.
    const auto report = battery_report(event);
    if (!report) return;
    const int number = report->first;
    const BatteryReading reading = report->second;
    // Number and reading travel as copies, because the event is only a reference and the queued
    // call runs after this function may have returned.
    QMetaObject::invokeMethod(
        this, [this, number, reading] { _apply_battery(number, reading); }, Qt::QueuedConnection);
  } catch (const std::exception& e) {
    spdlog::debug("on_daemon_event err: {}", e.what());
  }
}

void App::_apply_battery(int number, const BatteryReading& reading) {
  _battery[number] = reading;
  spdlog::info("🔋 kelo #{} バッテリー: raw=0x{:02X} → {} (約{}%)", number, reading.raw,
               reading.level, reading.percent);
  if (reading.level == "low") {
    if (!_battery_low_alerted.contains(number)) {
      _battery_low_alerted.insert(number);
      spdlog::warn(
          "⚠️ kelo #{} バッテリー残量わずか (約{}%) — 充電してください",
          number, reading.percent);
      try {
        prompter_->alert(this, number, qtext("バッテリー残量わずか"),
                         qtext("kelo #") + QString::number(number) +
                             qtext(" のバッテリーが少なくなっています (約") +
                             QString::number(reading.percent) + qtext("%)。\n充電してください。"));
      } catch (...) {
        // The reading is stored, logged and shown all the same.
      }
    }
  } else {
    _battery_low_alerted.erase(number);
  }
  devices_tab_->_render_devices(*_devices.get());
}

}  // namespace talviq
