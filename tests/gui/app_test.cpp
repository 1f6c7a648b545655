// The window with a real daemon host on simulated devices and ports of the system's choice.
#include "gui/app.hpp"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTreeWidget>
#include <QtTest>
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "daemon/ble/simulated_central.hpp"
#include "gui/devices_tab.hpp"
#include "gui/elided_label.hpp"
#include "gui/lazy_page.hpp"
#include "gui/logs_tab.hpp"
#include "gui/pairing_tab.hpp"
#include "gui/switchbot_tab.hpp"
#include "talviq_deployment.hpp"
#include "tests/gui/panel_fakes.hpp"
#include "tests/support/hub_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/switchbot/fake_switchbot_api.hpp"
#include "user_config/user_config.hpp"

using namespace talviq;
using namespace std::chrono_literals;

namespace {

// Decodes the bytes as UTF-8, so that the Japanese texts and emoji in the expectations compare
// equal to what the window shows.
QString q(const char* text) {
  return QString::fromUtf8(text);
}

// Filled with arg(devices).arg(clients). The two port numbers are fixed parts of the expected text
// even though options() sets both ports to 0, so a test that needs the real port asks the
// controller, as settle() does.
const QString kStatusLine =
    q("Daemon: ws://127.0.0.1:8801 + http://127.0.0.1:8802 │ Devices: %1 │ Clients: %2");

// Every block of the log view that holds `text`, with the colour it was given (invalid: the
// area's own text colour).
std::vector<QColor> colours_of(QPlainTextEdit* view, const QString& text) {
  std::vector<QColor> out;
  for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
    if (!block.text().contains(text)) continue;
    // Only the first fragment of the block is looked at, so a line with several colours would
    // report just the first one.
    const QTextCharFormat format = block.begin().fragment().charFormat();
    // A format without a foreground brush would still hand back a default colour. Checking the
    // property first keeps "no colour set" apart from a colour that was really given.
    out.push_back(format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color()
                                                                   : QColor());
  }
  return out;
}

// An empty document still has one block, so a cleared view counts as 0 lines and a view with 200
// finished lines, which has 201 blocks, counts as 200.
int lines_in(QPlainTextEdit* view) {
  return view->document()->blockCount() - 1;  // the last block is the one after the last break
}

}  // namespace

class AppTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs once, before the first test, so every App reads and writes its configuration below the
  // temporary directory and not in the home of whoever runs the tests. The last argument replaces
  // a value that is already set.
  void initTestCase() { ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1); }

  // Runs after each test, also after a failed one. The App is destroyed before the file is
  // removed, so that nothing it writes on its way out is left for the next test. Removing a file
  // that does not exist is no error here.
  void cleanup() {
    app.reset();
    prompter.reset();
    std::filesystem::remove(user_config::config_path());  // what pairing and saving wrote
  }

  void theWindowIsBuiltAsItHasAlwaysBeen() {
    make();
    QCOMPARE(app->windowTitle(), q("TALVIQ BLE Daemon"));
    QCOMPARE(app->size(), QSize(880, 620));
    QCOMPARE(app->minimumSize(), QSize(720, 480));
    QVERIFY(app->has_icon());
    QCOMPARE(app->status_var(), q("Daemon: stopped"));
    QCOMPARE(app->status_label().text(), q("Daemon: stopped"));

    // The order matters beyond this test: save_screenshots() pairs its file names with the tabs by
    // index, and the SwitchBot test selects its page as index 2.
    const QStringList titles{q("🔵 Bluetooth"), q("🔍 ペアリング"), q("🌐 SwitchBot"), q("📜 ログ")};
    QCOMPARE(app->tabs().count(), titles.size());
    for (int i = 0; i < titles.size(); ++i)
      QCOMPARE(app->tabs().tabText(i), titles[i]);

    QPlainTextEdit* view = app->logs_tab().text;
    QCOMPARE(view->palette().color(QPalette::Base), QColor("#0b1228"));
    QCOMPARE(view->palette().color(QPalette::Text), QColor("#cde7ff"));
    QCOMPARE(view->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(!view->isReadOnly());
    // QFontInfo describes the font that was really matched, not the one asked for, so this needs a
    // fixed-pitch font on the machine.
    QVERIFY(QFontInfo(view->font()).fixedPitch());
    QCOMPARE(view->font().pointSize(), 10);
  }

  // Also prints how long the window takes to show and the first status line to come.
  void theStatusLineFollowsTheDaemon() {
    QElapsedTimer clock;
    // Started before make(), so the printed times include building the window and starting the
    // daemon.
    clock.start();
    AppOptions o = options();
    o.host.status_interval = 1s;
    make(o);
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    const qint64 shown = clock.elapsed();
    // Keeps the event loop running until the text matches or 10 seconds pass. Nothing was scanned
    // and no client has connected, hence 0 and 0.
    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(), kStatusLine.arg(0).arg(0), 10000);
    qInfo("window shown after %lld ms, first status line after %lld ms", shown, clock.elapsed());
  }

  void startAndStopFollowWhatThePanelDid() {
    make();
    QVERIFY(!app->btn_start().isEnabled());
    QVERIFY(app->btn_stop().isEnabled());
    app->_start_daemon();
    QCOMPARE(logged("daemon already running"), 1);

    app->_stop_daemon();
    QCOMPARE(logged("Stopping daemon..."), 1);
    QCOMPARE(app->status_label().text(), q("Daemon: stopping..."));
    QVERIFY(!app->btn_start().isEnabled());  // until the run has ended
    QVERIFY(!app->btn_stop().isEnabled());
    app->_stop_daemon();  // stopping already: nothing more
    QCOMPARE(logged("Stopping daemon..."), 1);
    QVERIFY(app->controller().wait_stopped(10s));
    QTRY_VERIFY(app->btn_start().isEnabled());  // back by itself
    QVERIFY(!app->btn_stop().isEnabled());
    QCOMPARE(app->status_label().text(), q("Daemon: stopped"));

    app->_stop_daemon();  // no live thread: nothing at all
    QCOMPARE(logged("Stopping daemon..."), 1);

    app->_start_daemon();
    QCOMPARE(logged("Starting daemon..."), 2);
    QVERIFY(!app->btn_start().isEnabled());
    QVERIFY(app->btn_stop().isEnabled());
  }

  // A run that fails at start-up ends on its own; Start comes back for the next try, and the
  // status line says why.
  void aFailedStartUpGivesStartBack() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    AppOptions o = options();
    o.host.ws_port = taken.local_endpoint().port();
    make(o);
    QVERIFY(app->controller().wait_stopped(10s));
    QTRY_VERIFY(app->btn_start().isEnabled());
    QVERIFY(!app->btn_stop().isEnabled());
    QVERIFY(app->status_label().text().startsWith(
        q("Daemon: not started — port %1 in use").arg(o.host.ws_port)));
    QCOMPARE(logged("[ERROR] daemon thread crashed: cannot listen on ws://"), 1);
  }

  void aDrainTickMovesAtMost200LinesAndShowsTheEnd() {
    make();
    settle();
    for (int i = 0; i < 450; ++i)
      spdlog::info("burst line {}", i);
    QPlainTextEdit* view = app->logs_tab().text;
    // 450 lines at 200 a tick give 200, 400 and then the remaining 50. The fourth tick finds the
    // queue empty and must leave the view as it is.
    for (const int expected : {200, 400, 450, 450}) {
      app->_drain_logs();
      QCOMPARE(lines_in(view), expected);
      QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    }
    // Blocks count from 0, so block 449 is the 450th line; block 450 is the empty one after the
    // last break.
    QVERIFY(view->document()->findBlockByNumber(449).text().endsWith("burst line 449"));
  }

  // Prints the time of one drain tick under a burst that fills the queue.
  void aFullQueueLosesTheNextLineSilently() {
    make();
    settle();
    for (int i = 0; i < 10'000; ++i)
      spdlog::info("line {}", i);
    // The queue is now at its limit of 10,000. The next line is dropped and does not push out an
    // older one, which the unchanged size and, further down, the search for "lost" show together.
    QCOMPARE(app->log_queue->size(), std::size_t(10'000));
    spdlog::error("lost");
    QCOMPARE(app->log_queue->size(), std::size_t(10'000));

    QElapsedTimer clock;
    qint64 slowest = 0;
    qint64 total = 0;
    int ticks = 0;
    while (app->log_queue->size() > 0) {
      clock.start();
      app->_drain_logs();
      const qint64 spent = clock.nsecsElapsed();
      slowest = std::max(slowest, spent);
      total += spent;
      ++ticks;
    }
    // 10,000 lines at 200 a tick take exactly 50 ticks.
    QCOMPARE(ticks, 50);
    QCOMPARE(lines_in(app->logs_tab().text), 10'000);
    QVERIFY(colours_of(app->logs_tab().text, "lost").empty());
    // Nanoseconds divided by 1e6 are milliseconds; the mean is also divided by the number of
    // ticks.
    qInfo("drain tick of 200 lines: mean %.2f ms, slowest %.2f ms", total / 1e6 / ticks,
          slowest / 1e6);
  }

  // The drain runs only while lines wait: asleep once the queue is empty, woken by a line
  // from another thread, and a burst still goes in ticks until none is left.
  void theDrainSleepsUntilALineIsQueued() {
    AppOptions o = options();
    o.timings.drain = 20ms;
    make(o);
    settle();
    QTRY_VERIFY(!app->drain_timer().isActive());
    std::thread([] {
      for (int i = 0; i < 450; ++i)
        spdlog::info("from the daemon's side {}", i);
    }).join();
    QTRY_VERIFY(app->logs_tab().text->toPlainText().contains(q("from the daemon's side 449\n")));
    QVERIFY(app->logs_tab().text->toPlainText().contains(q("from the daemon's side 0\n")));
    QTRY_VERIFY(!app->drain_timer().isActive());
    QCOMPARE(app->log_queue->size(), std::size_t(0));
  }

  // A second in which nothing changes reaches no widget: the status line is not set again
  // and no refresh is armed. A change still shows, by the timers alone.
  void aQuietSecondLeavesTheWindowAlone() {
    AppOptions o = options();  // a status pass every 50 ms
    o.timings.refresh = 100ms;
    o.host.make_central = [](boost::asio::any_io_executor executor) {
      return SimulatedCentral::demo(std::move(executor), {"$vyra-4"});
    };
    make(o);
    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(), kStatusLine.arg(0).arg(0), 10000);
    QTRY_VERIFY(!app->refresh_timer().isActive());
    app->status_label().set_text(q("stand-in"), Qt::ElideMiddle);  // what a post would replace
    QTest::qWait(300);
    QCOMPARE(app->status_label().text(), q("stand-in"));
    QVERIFY(!app->refresh_timer().isActive());

    app->devices_tab().btn_scan->click();
    QTreeWidget* table = app->devices_tab().tree_devices;
    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(), kStatusLine.arg(1).arg(0), 10000);
    QTRY_VERIFY(table->topLevelItemCount() == 1 &&
                table->topLevelItem(0)->text(3) == q("🟢 接続中"));
    QCOMPARE(app->devices_tab().devices_count_label->text(), q("1 台接続中"));
  }

  // The tabs behind the first cost nothing until they are shown. The Logs tab then holds what
  // was logged before, and opens at its end.
  void theOtherTabsAreMadeWhenFirstShown() {
    make();
    settle();
    for (const int i : {1, 2, 3})
      QVERIFY(!page(i).is_built());
    for (int i = 0; i < 450; ++i)
      spdlog::info("before the tab {}", i);
    drain_all();
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    for (const int i : {1, 2, 3}) {
      app->tabs().setCurrentIndex(i);
      QVERIFY(page(i).is_built());
    }
    QPlainTextEdit* view = app->logs_tab().text;
    QVERIFY(view->isVisible());
    QCOMPARE(lines_in(view), 450);
    QVERIFY(view->document()->findBlockByNumber(449).text().endsWith("before the tab 449"));
    QVERIFY(view->verticalScrollBar()->maximum() > 0);
    QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
  }

  // The sensor's low battery is logged whether or not its tab was ever opened.
  void aLowSensorBatteryIsLoggedWithTheTabUnopened() {
    make();
    settle();
    app->_stop_daemon();  // no status pass replaces the state below
    QVERIFY(app->controller().wait_stopped(10s));
    QVERIFY(!page(2).is_built());
    MotionState low;
    low.enabled = true;
    low.battery = 15;
    low.device_name = "玄関センサー";
    app->_on_switchbot(low);
    app->_refresh_ui();
    QVERIFY(page(2).is_built());
    QCOMPARE(logged("[WARNING] ⚠️ SwitchBot バッテリー残量わずか (15%)"), 1);
  }

  void eachEntryTakesItsLevelsColour() {
    make();
    settle();
    spdlog::info("plain info");
    spdlog::warn("a warning");
    spdlog::error("an error about [WARNING] texts");
    spdlog::critical("a critical one");
    const std::vector<std::string> trace{"first trace line", "second trace line"};
    log_with_trace(spdlog::level::err, "failed with trace", trace);
    app->_drain_logs();

    QPlainTextEdit* view = app->logs_tab().text;
    // An invalid colour is how colours_of() reports a line without a colour of its own.
    QCOMPARE(colours_of(view, "plain info"), std::vector<QColor>{QColor()});
    QCOMPARE(colours_of(view, "a warning"), std::vector<QColor>{QColor("#fbbf24")});
    // Logged as an error, yet expected in the warning colour: the marker "[WARNING]" inside the
    // message wins over the entry's real level.
    QCOMPARE(colours_of(view, "an error about"), std::vector<QColor>{QColor("#fbbf24")});
    QCOMPARE(colours_of(view, "a critical one"), std::vector<QColor>{QColor("#ff6b6b")});
    QCOMPARE(colours_of(view, "failed with trace"), std::vector<QColor>{QColor("#ff6b6b")});
    // The trace lines carry no level marker themselves. They take the colour of the entry they
    // belong to, so the colour is chosen once per entry and not per line.
    QCOMPARE(colours_of(view, "first trace line"), std::vector<QColor>{QColor("#ff6b6b")});
    QCOMPARE(colours_of(view, "second trace line"), std::vector<QColor>{QColor("#ff6b6b")});
  }

  void clearingTheLogKeepsLinesStillWaiting() {
    make();
    settle();
    spdlog::info("shown before the clear");
    app->_drain_logs();
    spdlog::info("waiting during the clear");
    // Empties the view but not the queue, so the line logged just before is still there for the
    // next drain.
    app->_clear_log();
    QCOMPARE(app->logs_tab().text->toPlainText(), QString());
    app->_drain_logs();
    QCOMPARE(lines_in(app->logs_tab().text), 1);
    QVERIFY(app->logs_tab().text->toPlainText().endsWith(q("[INFO] waiting during the clear\n")));
  }

  // A huge line comes cut with its length, a flood leaves the view at the queue's bound, and
  // "🗑 Clear log" leaves nothing held.
  void theLogViewIsBoundedInLinesAndLength() {
    make();
    settle();
    QPlainTextEdit* view = app->logs_tab().text;
    spdlog::info("huge {}", std::string(1 << 20, 'x'));
    app->_drain_logs();
    const QString huge = view->document()->findBlockByNumber(0).text();
    QVERIFY(huge.size() < 4100);
    QVERIFY(huge.endsWith(q("bytes in all]")));

    for (int i = 0; i < 10'500; ++i) {
      spdlog::info("line {}", i);
      if (app->log_queue->size() == 5'000) drain_all();
    }
    drain_all();
    QCOMPARE(lines_in(view), 10'000);
    QVERIFY(view->document()->findBlockByNumber(0).text().endsWith("line 500"));
    QVERIFY(view->document()->findBlockByNumber(9'999).text().endsWith("line 10499"));

    app->_clear_log();
    QCOMPARE(view->document()->characterCount(), 1);
    QCOMPARE(view->document()->blockCount(), 1);
  }

  // Japanese text and symbols from fallback fonts of other metrics do not make a line taller.
  void everyLogLineIsAsTallAsAPlainOne() {
    make();
    settle();
    for (const char* text :
         {"plain", "⏻ 電源 OFF 要求 → #3", "🔋 kelo #1 バッテリー: raw=0x53",
          "🪫 ⚠️ 残量わずか", "✓ Connected │ —"})
      spdlog::info("{}", text);
    const std::vector<std::string> trace{"日本語の行", "⏻"};
    log_with_trace(spdlog::level::err, "and a trace", trace);
    app->_drain_logs();
    QPlainTextEdit* view = app->logs_tab().text;
    std::vector<qreal> heights;
    for (QTextBlock block = view->document()->begin(); block.isValid() && block.next().isValid();
         block = block.next())
      heights.push_back(view->document()->documentLayout()->blockBoundingRect(block).height());
    QCOMPARE(heights.size(), std::size_t(8));  // the trace's lines are blocks of their own
    for (const qreal height : heights)
      QCOMPARE(height, heights[0]);
    QCOMPARE(heights[0], std::ceil(QFontMetricsF(view->font()).height()));
  }

  // Buttons in a row are as tall as each other and apart; at the smallest size the status
  // line gives way, whole in its tooltip, and covers no button.
  void buttonsInARowMatchAndTheStatusLineFits() {
    make();
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    const auto button = [&](const char* text) {
      for (QPushButton* b : app->findChildren<QPushButton*>())
        if (b->text() == q(text)) return b;
      return static_cast<QPushButton*>(nullptr);
    };
    const std::vector<std::pair<int, QStringList>> rows{
        {0, {"▶ Start", "■ Stop", "🌐 Open training.html", "🗑 Clear log"}},
        {0, {"✗ 個別切断", "⏻ 個別 電源OFF", "🔋 残量更新", "🔍 スキャン"}},
        {0, {"✗ 全切断", "⏻ 全機 電源OFF"}},
        {2, {"💾 保存 + 再起動", "🔍 デバイス検出"}}};
    for (const auto& [tab, texts] : rows) {
      app->tabs().setCurrentIndex(tab);
      QCoreApplication::processEvents();
      QPushButton* previous = nullptr;
      for (const QString& text : texts) {
        QPushButton* b = button(text.toUtf8().constData());
        QVERIFY2(b, qPrintable(text));
        if (previous) {
          QCOMPARE(b->height(), previous->height());
          QVERIFY2(b->mapTo(app.get(), QPoint(0, 0)).x() >
                       previous->mapTo(app.get(), QPoint(previous->width(), 0)).x(),
                   qPrintable(text));
        }
        previous = b;
      }
    }

    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(), kStatusLine.arg(0).arg(0), 10000);
    app->resize(app->minimumSize());
    QTRY_COMPARE(app->size(), app->minimumSize());
    QCoreApplication::processEvents();
    QPushButton* clear = button("🗑 Clear log");
    const int status_left = app->status_label().mapTo(app.get(), QPoint(0, 0)).x();
    QVERIFY(status_left > clear->mapTo(app.get(), QPoint(clear->width(), 0)).x());
    QVERIFY(status_left + app->status_label().width() <= app->width());
    QCOMPARE(app->status_label().toolTip(), kStatusLine.arg(0).arg(0));
  }

  void theTrainingPageOpensInTheBrowser() {
    make();
    app->_open_training();
    // The callback set in options() records the address, so no browser is started.
    QCOMPARE(opened, QStringList{q(std::string(deployment::kTrainingUrl).c_str())});
  }

  void theTopBarShowsTheConsoleAddressWhichOpensInTheBrowser() {
    make();
    QVERIFY(app->console_link().text().contains(q(">http://127.0.0.1:8802/</a>")));
    Q_EMIT app->console_link().linkActivated(q("http://127.0.0.1:8802/"));
    QCOMPARE(opened, QStringList{q("http://127.0.0.1:8802/")});
  }

  // Readings arrive on the daemon thread; the alert fires once per device until a reading
  // that is not low arms it again.
  void lowBatteryAlertsOncePerDevice() {
    make();
    settle();
    struct Step {
      int number;
      int raw;
      bool alert;
    };
    const Step steps[] = {{1, 83, true}, {1, 70, false}, {1, 100, false},
                          {1, 60, true}, {2, 40, true},  {2, 134, false}};
    for (const Step& step : steps) {
      const std::size_t boxes = prompter->boxes.size();
      app->_on_daemon_event(
          Json::parse("{\"event\": \"device_battery\", \"number\": " + std::to_string(step.number) +
                      ", \"raw_level\": " + std::to_string(step.raw) + "}"));
      QTRY_VERIFY(app->_battery.count(step.number) && app->_battery[step.number].raw == step.raw);
      QCOMPARE(prompter->boxes.size(), boxes + (step.alert ? 1 : 0));
    }
    QCOMPARE(prompter->boxes[0].kind, q("alert 1"));
    QCOMPARE(prompter->boxes[0].title, q("バッテリー残量わずか"));
    QCOMPARE(prompter->boxes[0].text,
             q("kelo #1 のバッテリーが少なくなっています (約38%)。\n充電してください。"));
    QCOMPARE(prompter->boxes[1].text,
             q("kelo #1 のバッテリーが少なくなっています (約0%)。\n充電してください。"));
    QCOMPARE(app->_battery_low_alerted, (std::set<int>{1}));
    QCOMPARE(logged("[INFO] 🔋 kelo #1 バッテリー: raw=0x53 → low (約38%)"), 1);
    QCOMPARE(logged("[WARNING] ⚠️ kelo #1 バッテリー残量わずか (約38%) — "
                    "充電してください"),
             1);
    QCOMPARE(logged("[INFO] 🔋 kelo #2 バッテリー: raw=0x86 → full (約95%)"), 1);
  }

  void anEventWithoutIntegerMembersChangesNothing() {
    make();
    // 1.0 is parsed as a floating-point number, so it does not count as an integer although its
    // value is whole. The second event has proper integers but is of another kind.
    app->_on_daemon_event(
        Json::parse(R"({"event": "device_battery", "number": 1.0, "raw_level": 83})"));
    app->_on_daemon_event(
        Json::parse(R"({"event": "device_touch", "number": 1, "raw_level": 83})"));
    // There is no change to wait for, so the loop simply runs for a moment to let any queued work
    // show up before the checks.
    QTest::qWait(50);
    QVERIFY(app->_battery.empty());
    QVERIFY(prompter->boxes.empty());
  }

  // The five-minute poll only asks when there is a hub with registered devices.
  void theAutomaticPollAsksOnlyWhenDevicesAreRegistered() {
    make();
    settle();
    app->_auto_battery_poll();
    QCOMPARE(logged("バッテリー要求"), 0);
    // Hands the window a device list directly, so the poll has something to ask for without a scan
    // or a connection.
    app->_on_devices({DeviceSummary{1, "$vyra-1", "AA", true}});
    app->_auto_battery_poll();
    QCOMPARE(logged("[INFO] 🔋 全 kelo にバッテリー要求 [0x20] 送信"), 1);
  }

  // The whole way with virtual devices: scan, rows, battery readings, the adapters of the
  // links, and screenshots of every tab for people to look at.
  void virtualDevicesConnectAndReportTheirBattery() {
    AppOptions o = options();
    o.host.make_central = [](boost::asio::any_io_executor executor) {
      auto central =
          SimulatedCentral::demo(std::move(executor), {"$vyra-1", "$vyra-2", "$vyra-5", "$vyra-9"});
      central->add_adapter("hci0", 5);
      central->add_adapter("hci1");
      for (const char* address : {"C0:FF:EE:00:00:01", "C0:FF:EE:00:00:02"})
        central->script(address).adapter = "hci0";
      for (const char* address : {"C0:FF:EE:00:00:03", "C0:FF:EE:00:00:04"})
        central->script(address).adapter = "hci1";
      return central;
    };
    make(o);
    settle();
    app->show();
    app->devices_tab().btn_scan->click();
    QTreeWidget* table = app->devices_tab().tree_devices;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          app->_refresh_ui();
          return table->topLevelItemCount() == 4 &&
                 table->topLevelItem(3)->text(3) == q("🟢 接続中");
        }(),
        15000);
    app->devices_tab().btn_battery_refresh->click();
    QTRY_VERIFY_WITH_TIMEOUT(app->_battery.size() == 4, 10000);
    app->_refresh_ui();
    for (int i = 0; i < 4; ++i)
      QVERIFY(table->topLevelItem(i)->text(4).endsWith("%"));
    QCOMPARE(logged("[INFO] 🔋 全 kelo にバッテリー要求 [0x20] 送信"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(),
                              kStatusLine.arg(4).arg(0) + q(" │ hci0 2/5 · hci1 2/?"), 5000);
    QCOMPARE(table->topLevelItem(2)->toolTip(1), q("アダプタ: hci1"));

    table->setCurrentItem(table->topLevelItem(2));
    app->_drain_logs();
    save_screenshots({"bluetooth", "logs"});
  }

  // The two presses come before the first connect is through: the second is refused.
  void pairingAVirtualDeviceTwoPressesTwoBoxes() {
    AppOptions o = options();
    o.timings.pair_scan = 100ms;
    o.host.make_central = [](boost::asio::any_io_executor executor) {
      auto central = std::make_shared<SimulatedCentral>(std::move(executor));
      central->add_device({"C0:FF:EE:00:00:04", "$vyra-4", -61});
      central->add_device({"C0:FF:EE:00:00:AA", "$vyra-x", -70});
      SimDeviceScript one{"C0:FF:EE:00:00:01", "$vyra-1", -44};
      // Keeps the first connect under way long enough for the second press to find it unfinished.
      one.connect_delay = 100ms;
      central->add_device(one);
      return central;
    };
    make(o);
    settle();
    app->show();
    PairingTab& tab = app->pairing_tab();
    tab.btn_scan_pair->click();
    QCOMPARE(tab.scan_pair_status(), q("スキャン中…"));
    QTRY_COMPARE_WITH_TIMEOUT(tab.scan_pair_status(), q("発見: 3 台"), 10000);
    // The devices were added as 4, x, 1 but are listed as 1, 4 and "?". The question mark stands
    // for a name that yields no number. Ordering by signal strength would give the same rows here.
    QCOMPARE(tab.tree_pair->topLevelItem(0)->text(0), q("1"));
    QCOMPARE(tab.tree_pair->topLevelItem(1)->text(0), q("4"));
    QCOMPARE(tab.tree_pair->topLevelItem(2)->text(0), q("?"));

    tab.tree_pair->setCurrentItem(tab.tree_pair->topLevelItem(0));
    tab.btn_pair_connect->click();
    tab.btn_pair_connect->click();
    QTRY_COMPARE_WITH_TIMEOUT(prompter->boxes.size(), std::size_t(2), 10000);
    QStringList messages;
    for (const auto& box : prompter->boxes) {
      QCOMPARE(box.title, q("ペアリング結果"));
      messages << box.text;
    }
    // The refusal and the success may arrive in either order, so the texts are sorted before
    // comparing; "#" sorts before the Japanese text.
    messages.sort();
    QCOMPARE(messages, (QStringList{q("#1 $vyra-1"), q("失敗: already connecting")}));
    // Both presses are logged, including the refused one.
    QCOMPARE(logged("[INFO] → pair_connect: C0:FF:EE:00:00:01"), 2);

    QTreeWidget* devices = app->devices_tab().tree_devices;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          app->_refresh_ui();
          return devices->topLevelItemCount() == 1 &&
                 devices->topLevelItem(0)->text(3) == q("🟢 接続中");
        }(),
        5000);
    QCOMPARE(user_config::load()["ble"]["known_addresses"], Json::array({"C0:FF:EE:00:00:01"}));
    save_screenshots({"pairing"});
  }

  // Discovery against the fake cloud API named by TALVIQ_SWITCHBOT_API_BASE, then a save
  // that starts polling: the status line shows the sensor, and the credentials stay out of
  // the log.
  void switchbotDiscoveryAndSaveAgainstAFakeCloud() {
    test::FakeSwitchBotApi cloud("demo-token-7f3a", "demo-secret-91c2");
    const Json devices = Json::array({Json{{"deviceId", "C1A2B3C4D5E6"},
                                           {"deviceName", "Hub 2"},
                                           {"deviceType", "Hub 2"},
                                           {"hubDeviceId", "000000000000"}},
                                      Json{{"deviceId", "F1E2D3C4B5A6"},
                                           {"deviceName", "Curtain"},
                                           {"deviceType", "Curtain"},
                                           {"hubDeviceId", "C1A2B3C4D5E6"}},
                                      Json{{"deviceId", "E8D9C0A1B2F3"},
                                           {"deviceName", "玄関センサー"},
                                           {"deviceType", "Motion Sensor"},
                                           {"hubDeviceId", "C1A2B3C4D5E6"}}});
    cloud.control({{"action", "set"},
                   {"path", "/v1.1/devices"},
                   {"json", {{"statusCode", 100}, {"body", {{"deviceList", devices}}}}}});
    cloud.control({{"action", "set"},
                   {"path", "/v1.1/devices/E8D9C0A1B2F3/status"},
                   {"json",
                    {{"statusCode", 100},
                     {"body",
                      {{"deviceName", "玄関センサー"},
                       {"deviceType", "Motion Sensor"},
                       {"moveDetected", true},
                       {"battery", 18}}}}}});
    ::setenv("TALVIQ_SWITCHBOT_API_BASE", cloud.api_base().c_str(), 1);
    ::setenv("TALVIQ_SWITCHBOT_CA_FILE", test::FakeSwitchBotApi::ca_file().c_str(), 1);
    // The credentials are saved before the App exists, so it finds them when it loads. Polling
    // starts out disabled, which leaves the first start of the poller to the save below.
    Json record = user_config::load();
    record["switchbot"].update(
        {{"token", "demo-token-7f3a"}, {"secret", "demo-secret-91c2"}, {"enabled", false}});
    user_config::save(record);

    AppOptions o = options();
    o.timings.switchbot_auto_discover = 50ms;
    make(o);
    app->show();
    SwitchBotTab& tab = app->switchbot_tab();
    QTRY_COMPARE_WITH_TIMEOUT(tab.tree_sb->topLevelItemCount(), 3, 15000);
    // The motion sensor is last in the cloud's list, so this shows that the choice does not simply
    // fall on the first device.
    QCOMPARE(tab.sb_device(), q("E8D9C0A1B2F3"));
    QCOMPARE(tab.sb_device_display(), q("玄関センサー (Motion Sensor) — E8D9C0A1B2F3"));
    QCOMPARE(logged("[INFO] SwitchBot: 3 devices found (auto-selected: 玄関センサー)"), 1);

    tab.chk_enabled->setChecked(true);
    tab.btn_save->click();
    QVERIFY(prompter->boxes.empty());
    QCOMPARE(logged("[INFO] 💾 SwitchBot config saved (enabled)"), 1);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          app->_refresh_ui();
          return tab.sb_status().startsWith(
              q("✓ 有効  ● 検出中  device=玄関センサー  battery=🪫 18% ⚠ "
                "要交換 "
                " "
                "last_poll="));
        }(),
        15000);
    QCOMPARE(logged("[INFO] [switchbot] poller started (device=E8D9C0A1B2F3, interval=2.0s)"), 1);
    QCOMPARE(logged("[WARNING] ⚠️ SwitchBot バッテリー残量わずか (18%)"), 1);
    QCOMPARE(user_config::load()["switchbot"]["device_id"], Json("E8D9C0A1B2F3"));
    // The fake cloud records whether each request was signed correctly for the demo token and
    // secret.
    for (const Json& request : cloud.requests())
      QVERIFY(request["signature_ok"].get<bool>());
    QCOMPARE(logged("demo-token-7f3a") + logged("demo-secret-91c2"), 0);
    app->tabs().setCurrentIndex(2);
    save_screenshots({"switchbot"});

    tab.chk_enabled->setChecked(false);  // polling off: stopped, not started again
    tab.btn_save->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          app->_refresh_ui();
          return tab.sb_status().startsWith(q("○ 無効"));
        }(),
        10000);
    QCOMPARE(logged("[INFO] 💾 SwitchBot config saved (disabled)"), 1);
    // The view has not been cleared since make(), so these counts cover both saves: two stops, but
    // still only the one start from the first save.
    QCOMPARE(logged("[INFO] [switchbot] poller stopped"), 2);
    QCOMPARE(logged("[switchbot] poller started"), 1);
    ::unsetenv("TALVIQ_SWITCHBOT_API_BASE");
    ::unsetenv("TALVIQ_SWITCHBOT_CA_FILE");
  }

  // A run that has ended shows nothing as connected or running, whatever it showed last;
  // the battery poll and the bulk actions see no linked device; the next Start shows the
  // new run within one refresh.
  void afterStopNothingShowsAsConnectedOrRunning() {
    AppOptions o = options();
    o.host.make_central = [](boost::asio::any_io_executor executor) {
      return SimulatedCentral::demo(std::move(executor), {"$vyra-1", "$vyra-2", "$vyra-3"});
    };
    make(o);
    settle();
    app->show();
    app->devices_tab().btn_scan->click();
    QTreeWidget* table = app->devices_tab().tree_devices;
    const auto connected_rows = [&] {
      int n = 0;
      for (int i = 0; i < table->topLevelItemCount(); ++i)
        n += table->topLevelItem(i)->text(3) == q("🟢 接続中");
      return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          app->_refresh_ui();
          return connected_rows() == 3;
        }(),
        15000);
    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(), kStatusLine.arg(3).arg(0), 5000);
    MotionState polling;  // as a run with polling on hands it over
    polling.enabled = true;
    polling.detected = true;
    polling.device_name = "玄関センサー";
    polling.last_poll_ts = 1'700'000'000;
    app->_on_switchbot(polling);

    app->btn_stop().click();
    QVERIFY(app->controller().wait_stopped(10s));
    QTRY_COMPARE(app->status_label().text(), q("Daemon: stopped"));
    app->_refresh_ui();
    QCOMPARE(table->topLevelItemCount(), 3);  // the rows stay, with their last readings
    QCOMPARE(connected_rows(), 0);
    QCOMPARE(app->devices_tab().devices_count_label->text(), q("0 台接続中 — daemon 停止中"));
    QVERIFY2(app->switchbot_tab().sb_status().startsWith(q("○ 無効  ○ 静止  device=玄関センサー")),
             qPrintable(app->switchbot_tab().sb_status()));
    save_window("stopped");

    drain_all();
    app->_clear_log();
    app->devices_tab().btn_power_off_all->click();
    QCOMPARE(prompter->boxes.back().title, q("対象なし"));
    app->_auto_battery_poll();
    QCOMPARE(logged("要求"), 0);

    app->btn_start().click();
    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(), kStatusLine.arg(0).arg(0), 5000);
    app->_refresh_ui();
    QCOMPARE(table->topLevelItemCount(), 0);
    QCOMPARE(app->devices_tab().devices_count_label->text(), q("0 台接続中"));
  }

  // A start that fails says so in the status line, with the port it could not have, until
  // the next Start; also after an earlier run that went well.
  void aFailedStartSaysWhyUntilTheNextStart() {
    boost::asio::io_context context;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    std::uint16_t port = 0;
    {
      boost::asio::ip::tcp::acceptor probe(context, {loopback, 0});
      port = probe.local_endpoint().port();
    }
    AppOptions o = options();
    o.host.ws_port = port;
    make(o);
    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(), kStatusLine.arg(0).arg(0), 10000);
    app->_stop_daemon();
    QVERIFY(app->controller().wait_stopped(10s));

    boost::asio::ip::tcp::acceptor taken(context);
    taken.open(boost::asio::ip::tcp::v4());
    taken.set_option(boost::asio::socket_base::reuse_address(true));
    taken.bind({loopback, port});
    taken.listen();
    QTRY_VERIFY(app->btn_start().isEnabled());
    app->btn_start().click();
    QVERIFY(app->controller().wait_stopped(10s));
    const QString failed = q("Daemon: not started — port %1 in use (is talviq-daemon or its "
                             "user service running?)")
                               .arg(port);
    QTRY_COMPARE(app->status_label().text(), failed);
    QVERIFY(app->btn_start().isEnabled());
    QVERIFY(!app->btn_stop().isEnabled());
    app->_refresh_ui();  // nothing but the next Start replaces it
    QCOMPARE(app->status_label().text(), failed);
    app->resize(app->minimumSize());
    app->show();
    save_window("start-failed");

    taken.close();
    app->btn_start().click();
    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(), kStatusLine.arg(0).arg(0), 10000);
  }

  // The old run still ends when Start is wanted again: the click is not lost, and the bridge
  // comes up once the old run has gone.
  void startAfterStopAlwaysStarts() {
    AppOptions o = options();
    o.host.hub_timings.disconnect_timeout = 2s;
    o.host.make_central = [](boost::asio::any_io_executor executor) {
      auto central = std::make_shared<SimulatedCentral>(std::move(executor));
      SimDeviceScript slow{"C0:FF:EE:00:00:01", "$vyra-1", -44};
      slow.disconnect_delay = 300ms;  // the old run takes that long to end
      central->add_device(slow);
      return central;
    };
    make(o);
    settle();
    app->devices_tab().btn_scan->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          app->_refresh_ui();
          return app->devices_tab().devices_count_label->text() == q("1 台接続中");
        }(),
        10000);
    const auto old_hub = app->controller().manager();

    app->btn_stop().click();
    QTRY_VERIFY_WITH_TIMEOUT(app->btn_start().isEnabled(), 10000);
    app->btn_start().click();  // as soon as the button takes it
    QTRY_VERIFY_WITH_TIMEOUT(app->controller().manager() != old_hub, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(app->status_label().text(), kStatusLine.arg(0).arg(0), 10000);
    QVERIFY(app->daemon_alive());
    QVERIFY(!app->btn_start().isEnabled());
    QVERIFY(app->btn_stop().isEnabled());
  }

  // Low readings of many devices: one box per device, none modal, none on top of another;
  // the window stays usable, and closing it closes them.
  void lowBatteryBoxesNeverBlockTheWindow() {
    make_with_real_boxes(options());
    settle();
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    const auto reading = [&](int number, int raw) {
      app->_on_daemon_event(
          Json{{"event", "device_battery"}, {"number", number}, {"raw_level", raw}});
      QTRY_VERIFY(app->_battery.count(number) && app->_battery[number].raw == raw);
    };
    reading(1, 83);
    reading(1, 100);  // not low: the next low reading warns again
    reading(1, 70);
    QCOMPARE(battery_boxes().size(), 1);
    QCOMPARE(battery_boxes()[0]->text(),
             q("kelo #1 のバッテリーが少なくなっています (約12%)。\n充電してください。"));
    reading(2, 65);
    const QList<QMessageBox*> boxes = battery_boxes();
    QCOMPARE(boxes.size(), 2);
    for (QMessageBox* box : boxes) {
      QCOMPARE(box->windowTitle(), q("バッテリー残量わずか"));
      QCOMPARE(box->windowModality(), Qt::NonModal);
    }
    QVERIFY(!boxes[0]->geometry().intersects(boxes[1]->geometry()));
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    save_screen("battery-boxes");

    app->close();
    QTRY_COMPARE(battery_boxes().size(), 0);
    reading(3, 60);  // while the window goes, no new box
    QCoreApplication::processEvents();
    QCOMPARE(battery_boxes().size(), 0);
  }

  void closingStopsTheDaemonAndEndsAfterTheDelay() {
    AppOptions o = options();
    o.timings.close_delay = 300ms;
    make(o);
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    app->close();
    QCOMPARE(logged("Stopping daemon..."), 1);
    // Has to be checked before the event loop runs again. close() only begins the shutdown, and
    // the window stays up for close_delay, here 300 ms.
    QVERIFY(app->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!app->isVisible(), 5000);
    QVERIFY(app->controller().wait_stopped(10s));
  }

 private:
  // Defaults that a test may change before it passes them to make(). Port 0 lets the system choose
  // free ports, so parallel runs do not collide, and the simulated central has no devices unless a
  // test supplies its own.
  AppOptions options() {
    AppOptions o;
    o.host.ws_port = 0;
    o.host.http_port = 0;
    o.host.status_interval = 50ms;
    o.host.hub_timings = test::short_timings();
    o.host.hub_timings.scan_interval = 200ms;
    o.host.make_central = [](boost::asio::any_io_executor executor) {
      return std::make_shared<SimulatedCentral>(std::move(executor));
    };
    // The tests call the periodic work themselves.
    o.timings.drain = o.timings.refresh = o.timings.battery_poll = std::chrono::hours(1);
    o.open_url = [this](const QUrl& url) { opened << url.toString(); };
    return o;
  }

  void make(AppOptions o) {
    prompter = std::make_shared<test::RecordingPrompter>();
    o.prompter = prompter;
    opened.clear();
    app = std::make_unique<App>(std::move(o));
  }
  void make() { make(options()); }
  // Qt's own message boxes, as the user sees them.
  void make_with_real_boxes(AppOptions o) {
    prompter = std::make_shared<test::RecordingPrompter>();
    opened.clear();
    app = std::make_unique<App>(std::move(o));
  }

  QList<QMessageBox*> battery_boxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box && box->isVisible() && box->windowTitle() == q("バッテリー残量わずか")) boxes << box;
    }
    std::sort(boxes.begin(), boxes.end(),
              [](QMessageBox* a, QMessageBox* b) { return a->text() < b->text(); });
    return boxes;
  }

  // The screen, with the window and whatever is open over it, as panel-<name>.png.
  void save_screen(const QString& name) {
    const char* dir = std::getenv("TALVIQ_SCREENSHOT_DIR");
    if (!dir) return;
    QDir().mkpath(dir);
    QCoreApplication::processEvents();
    QVERIFY(
        app->screen()->grabWindow(0).save(QDir(dir).filePath(QString("panel-%1.png").arg(name))));
  }

  // The whole window as panel-<name>.png.
  void save_window(const QString& name) {
    const char* dir = std::getenv("TALVIQ_SCREENSHOT_DIR");
    if (!dir) return;
    QDir().mkpath(dir);
    QCoreApplication::processEvents();
    QVERIFY(app->grab().save(QDir(dir).filePath(QString("panel-%1.png").arg(name))));
  }

  // The page of tab `index` (0 is the devices tab, always made).
  LazyPage& page(int index) { return *static_cast<LazyPage*>(app->tabs().widget(index)); }

  // Lets the run come up and the start-up lines reach the view, then clears the view.
  void settle() {
    // The port reads 0 until the server is listening; after that it is the number the system
    // picked.
    QTRY_VERIFY_WITH_TIMEOUT(app->controller().ws_port() != 0, 10000);
    QTest::qWait(100);
    drain_all();
    // From here on logged() counts only what the test itself causes. Tests that skip settle() also
    // see the start-up lines.
    app->_clear_log();
  }

  // Ticks at least once and goes on until the queue is empty, since a single tick moves no more
  // than 200 lines.
  void drain_all() {
    do {
      app->_drain_logs();
    } while (app->log_queue->size() > 0);
  }

  // Lines in the view that hold `text`, once everything waiting has reached it.
  int logged(const char* text) {
    drain_all();
    return static_cast<int>(app->logs_tab().text->toPlainText().split('\n').filter(q(text)).size());
  }

  // The window with each named tab in front, as panel-<name>.png.
  void save_screenshots(const QStringList& wanted) {
    const char* dir = std::getenv("TALVIQ_SCREENSHOT_DIR");
    // Without the variable no pictures are taken and the tabs stay as they are.
    if (!dir) return;
    QDir().mkpath(dir);
    // One name per tab, in tab order. A new or moved tab needs the same change here.
    const char* names[] = {"bluetooth", "pairing", "switchbot", "logs"};
    for (int i = 0; i < app->tabs().count(); ++i) {
      if (!wanted.contains(names[i])) continue;
      app->tabs().setCurrentIndex(i);
      // Lets the newly selected page be laid out and painted before it is grabbed.
      QCoreApplication::processEvents();
      QVERIFY(app->grab().save(QDir(dir).filePath(QString("panel-%1.png").arg(names[i]))));
    }
    app->tabs().setCurrentIndex(0);
  }

  // Declared first and therefore destroyed last, so the directory object outlives the App that
  // writes into it.
  test::TempDir config_home;
  std::shared_ptr<test::RecordingPrompter> prompter;
  std::unique_ptr<App> app;
  QStringList opened;
};

// Creates the QApplication that the widgets need and runs the private slots as tests. The moc
// output is included below because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(AppTest)
#include "app_test.moc"
