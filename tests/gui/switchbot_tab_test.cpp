// The SwitchBot tab's rules, with the configuration file in a folder of the test's own.
#include "gui/switchbot_tab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "tests/gui/line_log.hpp"
#include "tests/gui/panel_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "user_config/user_config.hpp"

using namespace talviq;
using namespace std::chrono_literals;

namespace {

QString q(const char* text) {
  return QString::fromUtf8(text);
}

// One entry in the shape of the cloud's device list; the hub id is fixed because the choice rule
// tests do not look at it.
Json device(const char* id, const char* name, const char* type) {
  return Json{{"deviceId", id}, {"deviceName", name}, {"deviceType", type}, {"hubDeviceId", "H0"}};
}

// The battery is taken as Json so that a test can pass a whole number such as 87 or a fraction
// such as 12.5.
MotionState state_with_battery(Json battery) {
  MotionState state;
  state.enabled = true;
  state.device_name = "Hall";
  state.battery = std::move(battery);
  state.last_poll_ts = 1700000000;
  return state;
}

// Stops before the percentage, so counting it finds the warnings at every battery level.
const char* kLowBatteryWarning = "[WARNING] ⚠️ SwitchBot バッテリー残量わずか";

}  // namespace

// Qt Test calls init before and cleanup after every test function and every data row, so each one
// starts with fresh fakes and its own configuration folder. A test first writes the configuration
// it needs, then calls make to build the tab.
class SwitchBotTabTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // XDG_CONFIG_HOME has to point at the temporary folder before anything loads or saves, or the
  // tests would read and overwrite the configuration of whoever runs them.
  void init() {
    config_home = std::make_unique<test::TempDir>();
    ::setenv("XDG_CONFIG_HOME", config_home->path().c_str(), 1);
    actions = std::make_unique<test::FakeSwitchBotActions>();
    prompter = std::make_unique<test::RecordingPrompter>();
    log = std::make_unique<test::LineLog>();
  }

  // The tab goes first because it was built on references to actions and prompter, and the next
  // init replaces both. Without this reset the old tab would outlive the objects it refers to.
  void cleanup() {
    tab.reset();
    log.reset();
    config_home.reset();
  }

  void theFormStartsFromTheConfigurationWithCredentialsMasked() {
    write_switchbot(
        {{"token", "tok-123"}, {"secret", "sec-45"}, {"device_id", "D1"}, {"enabled", false}});
    // A delay of an hour keeps the automatic discovery from firing while the test runs; the tests
    // that are not about that timer all do the same.
    make(1h);
    QCOMPARE(tab->entry_token->text(), q("tok-123"));
    QCOMPARE(tab->entry_secret->text(), q("sec-45"));
    // The mask character comes from the style, and a widget that is never shown gets its style
    // only when polished, so this is asked for by hand. The mask has one star per character: 7 for
    // tok-123, 6 for sec-45.
    tab->ensurePolished();
    tab->entry_token->ensurePolished();
    QCOMPARE(tab->entry_token->displayText(), q("*******"));
    QCOMPARE(tab->entry_secret->displayText(), q("******"));
    QVERIFY(!tab->chk_enabled->isChecked());
    QCOMPARE(tab->sb_device(), q("D1"));
    // The configured id is already the choice, but its label needs the name and type from a device
    // list, so the display still shows the placeholder.
    QCOMPARE(tab->sb_device_display(), q("(未選択 — 🔍 検出を押してください)"));
    QCOMPARE(tab->sb_status(), q("—"));
  }

  void automaticDiscoveryNeedsTokenAndSecret_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("discovers");
    QTest::newRow("both") << "tok"
                          << "sec" << true;
    QTest::newRow("token only") << "tok"
                                << "" << false;
    QTest::newRow("neither") << ""
                             << "" << false;
  }
  void automaticDiscoveryNeedsTokenAndSecret() {
    QFETCH(QString, token);
    QFETCH(QString, secret);
    QFETCH(bool, discovers);
    write_switchbot({{"token", token.toStdString()}, {"secret", secret.toStdString()}});
    make(1ms);
    // A fixed wait, because in the rows that expect no discovery there is no change to poll for.
    QTest::qWait(50);  // well past the shortened delay
    QCOMPARE(actions->discoveries.size(), discovers ? std::size_t(1) : std::size_t(0));
    // Missing credentials make the automatic run end silently; only a real press of the button,
    // tested further down, brings up the warning.
    QVERIFY(prompter->boxes.empty());
  }

  // The automatic discovery is a press of the button when it fires: it reads the entries then.
  void automaticDiscoveryReadsTheEntriesWhenItFires() {
    write_switchbot({{"token", "old"}, {"secret", "sec"}});
    // The 30 ms leave time to change the token after the tab is built. The expected "new/sec"
    // shows that the edited text is used, with its surrounding blanks removed, and not the "old"
    // from the file.
    make(30ms);
    tab->entry_token->setText("  new  ");
    QTRY_COMPARE(actions->discoveries, (std::vector<std::string>{"new/sec"}));
    QCOMPARE(log->count("[INFO] → SwitchBot device discovery"), 1);
  }

  void discoveryWithoutCredentialsAsksForThem() {
    make(1h);
    tab->entry_token->setText("tok");
    // U+3000 is the full-width space of Japanese input; it has to be trimmed like an ordinary one,
    // so this secret counts as empty.
    tab->entry_secret->setText(" \u3000");
    tab->btn_discover->click();
    QCOMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].kind, q("warning"));
    QCOMPARE(prompter->boxes[0].title, q("入力不足"));
    QCOMPARE(prompter->boxes[0].text, q("Token / Secret を入れてください。"));
    QVERIFY(actions->discoveries.empty());
    QVERIFY(log->lines().empty());
  }

  // The list arrives on the daemon thread; table, combo box and choice follow on this one.
  void aDiscoveryFillsTableAndComboBox() {
    make(1h);
    tab->entry_token->setText("tok");
    tab->entry_secret->setText("sec");
    tab->btn_discover->click();
    // Each entry has a gap: the hub id is null, then the name is missing, then everything but the
    // name. Each gap must come out as an empty cell or an empty part of the label.
    const Json list = Json::array({
        Json{{"deviceId", "HB1"},
             {"deviceName", "Hub"},
             {"deviceType", "Hub Mini"},
             {"hubDeviceId", nullptr}},
        Json{{"deviceId", "M1"}, {"deviceType", "Motion Sensor"}, {"hubDeviceId", "HB1"}},
        Json{{"deviceName", "Odd"}},
    });
    // QTRY_COMPARE runs the event loop while it waits, which lets work handed over from the other
    // thread reach the tab.
    test::on_other_thread([&] { actions->devices_done({list, {}}); });
    QTRY_COMPARE(tab->tree_sb->topLevelItemCount(), 3);

    const QStringList rows[] = {
        {"HB1", "Hub", "Hub Mini", ""}, {"M1", "", "Motion Sensor", "HB1"}, {"", "Odd", "", ""}};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c)
        QCOMPARE(tab->tree_sb->topLevelItem(r)->text(c), rows[r][c]);
    const QStringList labels{q("Hub (Hub Mini) — HB1"), q(" (Motion Sensor) — M1"), q("Odd () — ")};
    QCOMPARE(tab->cb_device->count(), 3);
    for (int i = 0; i < 3; ++i)
      QCOMPARE(tab->cb_device->itemText(i), labels[i]);
    // M1 is chosen although the hub is listed first, as it is the first motion-type device and no
    // id was configured. It has no name, so the log line ends with an empty one.
    QCOMPARE(tab->sb_device(), q("M1"));
    QCOMPARE(tab->sb_device_display(), labels[1]);
    QCOMPARE(log->count("[INFO] SwitchBot: 3 devices found (auto-selected: )"), 1);

    tab->tree_sb->setCurrentItem(tab->tree_sb->topLevelItem(0));
    QCOMPARE(tab->sb_device(), q("HB1"));
    QCOMPARE(tab->sb_device_display(), labels[0]);
    // Row 2 is the entry without an id, so picking it empties the choice; the call after it has an
    // index equal to the count and must change nothing.
    tab->_on_switchbot_combo_pick(2);
    QCOMPARE(tab->sb_device(), q(""));
    tab->_on_switchbot_combo_pick(3);  // past the list: nothing
    QCOMPARE(tab->sb_device(), q(""));
  }

  void theChoiceRule_data() {
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("logged");

    // M1 comes first and is a motion sensor, so choosing D2 can only come from the configured id.
    // With the unknown id "gone" the same list falls back to M1.
    const Json motion_first = Json::array(
        {device("M1", "Hall", "Motion Sensor"), device("D2", "Desk", "Contact Sensor")});
    QTest::newRow("the configured id wins over an earlier motion sensor")
        << "D2" << QString::fromStdString(motion_first.dump()) << "D2"
        << q("Desk (Contact Sensor) — D2") << q("2 devices found (auto-selected: Desk)");
    QTest::newRow("without the configured id, the first motion-type device")
        << "gone" << QString::fromStdString(motion_first.dump()) << "M1"
        << q("Hall (Motion Sensor) — M1") << q("2 devices found (auto-selected: Hall)");
    // P2 is third, yet it is chosen over B1 and P1, because "my-woPRESENCEv2" contains
    // "wopresence" once letter case is ignored.
    const Json presence = Json::array({device("B1", "Bot", "Bot"), device("P1", "Door", "Plug"),
                                       device("P2", "Room", "my-woPRESENCEv2"),
                                       device("P3", "Other", "Presence Sensor")});
    QTest::newRow("WoPresence in any letter case inside a longer type")
        << "" << QString::fromStdString(presence.dump()) << "P2" << q("Room (my-woPRESENCEv2) — P2")
        << q("4 devices found (auto-selected: Room)");
    const Json plain =
        Json::array({device("A1", "Curtain", "Curtain"), device("A2", "Lamp", "Color Bulb")});
    QTest::newRow("no motion-type device: the first")
        << "" << QString::fromStdString(plain.dump()) << "A1" << q("Curtain (Curtain) — A1")
        << q("2 devices found (auto-selected: Curtain)");
    // The null QString in the last column tells the test to expect no log line and an empty combo
    // box, while the id D9 stays chosen.
    QTest::newRow("an empty list keeps the chosen id")
        << "D9"
        << "[]"
        << "D9" << q("(0 台 — トークン / シークレットを確認)") << QString();
  }
  // Renders the list directly, with no button and no other thread, so nothing has to be waited
  // for. The list travels as JSON text because the data column holds a QString.
  void theChoiceRule() {
    QFETCH(QString, configured);
    QFETCH(QString, list);
    QFETCH(QString, chosen);
    QFETCH(QString, display);
    QFETCH(QString, logged);
    write_switchbot({{"device_id", configured.toStdString()}});
    make(1h);
    tab->_render_switchbot_devices(Json::parse(list.toStdString()));
    QCOMPARE(tab->sb_device(), chosen);
    QCOMPARE(tab->sb_device_display(), display);
    if (logged.isEmpty()) {
      QVERIFY(log->lines().empty());
      QCOMPARE(tab->cb_device->count(), 0);
    } else {
      QCOMPARE(log->count("[INFO] SwitchBot: " + logged.toStdString()), 1);
    }
  }

  void aFailedDiscoveryKeepsTheListAndSaysWhy() {
    write_switchbot({{"device_id", "D2"}});
    make(1h);
    // Puts one device into the table first, so that the checks at the end can tell a kept list
    // from a cleared one.
    tab->_render_switchbot_devices(Json::array({device("D2", "Desk", "Contact Sensor")}));
    tab->entry_token->setText("tok");
    tab->entry_secret->setText("sec");
    tab->btn_discover->click();
    test::on_other_thread([&] { actions->devices_done({std::nullopt, "HTTP 401: Unauthorized"}); });
    QTRY_COMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].kind, q("error"));
    QCOMPARE(prompter->boxes[0].title, q("検出失敗"));
    QCOMPARE(prompter->boxes[0].text, q("HTTP 401: Unauthorized"));
    QCOMPARE(log->count("[WARNING] SwitchBot discover err: HTTP 401: Unauthorized"), 1);
    QCOMPARE(tab->tree_sb->topLevelItemCount(), 1);
    QCOMPARE(tab->sb_device(), q("D2"));
  }

  // The daemon stopped before the cloud answered: the panel's words, not the host's, and no
  // warning, as nothing failed.
  void aDiscoveryCutShortByStopSaysSoInThePanelsWords() {
    make(1h);
    tab->entry_token->setText("tok");
    tab->entry_secret->setText("sec");
    tab->btn_discover->click();
    test::on_other_thread([&] {
      // The trailing true marks the run as cut short by the stop. It turns the error box into an
      // information box and replaces the host's text with the panel's own.
      actions->devices_done({std::nullopt, "daemon loop closed before the work ran", true});
    });
    QTRY_COMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].kind, q("information"));
    QCOMPARE(prompter->boxes[0].title, q("検出失敗"));
    QCOMPARE(prompter->boxes[0].text, q("中断: daemon が停止しました"));
    QCOMPARE(log->count("[WARNING]"), 0);
  }

  void savingValidatesWritesAndApplies_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("hub");
    QTest::addColumn<bool>("loop");
    QTest::addColumn<QString>("box");  // "kind title", or empty
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("applied");
    QTest::addColumn<QString>("logged");

    // Polling needs a device, so this row ends at the warning with nothing written, applied or
    // logged.
    QTest::newRow("polling on without a device")
        << true << "" << true << true << q("warning 入力不足") << false << ""
        << "";
    // An applied entry reads token/secret/device/state, so three empty fields and polling off give
    // "///off".
    QTest::newRow("polling off, fields empty")
        << false << "" << true << true << "" << true << "///off"
        << "disabled";
    QTest::newRow("polling on, complete")
        << true << "D1" << true << true << "" << true << "tok/sec/D1/on"
        << "enabled";
    // Without a hub the file is still written, but nothing is applied or logged; the box says that
    // the settings take effect at the next start.
    QTest::newRow("no hub yet") << true << "D1" << false << true << q("information 保存完了")
                                << true << ""
                                << "";
    // Here the hub exists, so the settings are applied and logged, yet the box still appears
    // because the loop no longer runs.
    QTest::newRow("the daemon has stopped")
        << true << "D1" << true << false << q("information 保存完了") << true << "tok/sec/D1/on"
        << "enabled";
  }
  void savingValidatesWritesAndApplies() {
    QFETCH(bool, enabled);
    QFETCH(QString, device);
    QFETCH(bool, hub);
    QFETCH(bool, loop);
    QFETCH(QString, box);
    QFETCH(bool, written);
    QFETCH(QString, applied);
    QFETCH(QString, logged);
    // The interval is never set through the tab, so finding 5.0 afterwards shows that saving
    // changes its own keys and keeps the rest of the section.
    write_switchbot({{"device_id", device.toStdString()}, {"poll_interval_sec", 5.0}});
    make(1h);
    actions->hub = hub;
    actions->loop = loop;
    // Only the row with polling off leaves the fields empty. The blanks and the tab around the
    // typed values must be gone from the file and from what is applied.
    if (!device.isEmpty() || enabled) {
      tab->entry_token->setText(" tok ");
      tab->entry_secret->setText("sec\t");
    }
    tab->chk_enabled->setChecked(enabled);
    tab->btn_save->click();

    if (box.isEmpty()) {
      QVERIFY(prompter->boxes.empty());
    } else {
      QCOMPARE(prompter->boxes.size(), std::size_t(1));
      QCOMPARE(prompter->boxes[0].kind + " " + prompter->boxes[0].title, box);
    }
    if (box.endsWith(q("保存完了"))) {
      QCOMPARE(prompter->boxes[0].text,
               q("config 保存しました。daemon を Start すると反映されます。"));
    }
    // Read again from disk, so the checks see what was stored and not what the form holds.
    const Json section = user_config::load()["switchbot"];
    if (written) {
      // In these rows the fields are filled exactly when polling is on, so enabled also tells
      // which credentials to expect.
      QCOMPARE(section["token"], Json(enabled ? "tok" : ""));
      QCOMPARE(section["secret"], Json(enabled ? "sec" : ""));
      QCOMPARE(section["device_id"], Json(device.toStdString()));
      QCOMPARE(section["enabled"], Json(enabled));
    } else {
      QCOMPARE(section["token"], Json(""));  // what was typed never reached the file
    }
    QCOMPARE(section["poll_interval_sec"], Json(5.0));
    QCOMPARE(actions->applied, applied.isEmpty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{applied.toStdString()});
    QCOMPARE(log->count("💾 SwitchBot config saved"), logged.isEmpty() ? 0 : 1);
    if (!logged.isEmpty()) {
      QCOMPARE(log->count("[INFO] 💾 SwitchBot config saved (" + logged.toStdString() + ")"), 1);
    }
  }

  void aFailedWriteIsShownAndTouchesNothing() {
    // Valid JSON, but the section is an array where an object belongs: the tab must still open,
    // and saving must fail. The temporary stream is closed at the end of the statement, before the
    // tab reads the file.
    std::ofstream(path_of_config()) << R"({"switchbot": ["not", "settings"]})";
    make(1h);
    tab->chk_enabled->setChecked(false);
    tab->btn_save->click();
    QCOMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].kind, q("error"));
    QCOMPARE(prompter->boxes[0].title, q("保存失敗"));
    QVERIFY(prompter->boxes[0].text.contains("not an object"));
    QVERIFY(actions->applied.empty());
  }

  // 20 warns; 22 is above the line but does not re-arm; 18 stays quiet; 30 re-arms; 18 warns.
  void aLowSensorBatteryIsLoggedOnceUntilItRecovers() {
    make(1h);
    struct Step {
      int battery;
      const char* part;
      int warnings;
    };
    // The last number is the running total of warnings, not those of the step: it stays at 1
    // through 30% and reaches 2 only at the second 18%.
    const Step steps[] = {{20, "battery=🪫 20% ⚠ 要交換", 1},
                          {22, "battery=🔋 22%", 1},
                          {18, "battery=🪫 18% ⚠ 要交換", 1},
                          {30, "battery=🔋 30%", 1},
                          {18, "battery=🪫 18% ⚠ 要交換", 2}};
    for (const Step& step : steps) {
      tab->_render_switchbot_state(state_with_battery(step.battery));
      tab->_render_switchbot_state(state_with_battery(step.battery));  // every refresh renders
      QVERIFY2(tab->sb_status().contains(q(step.part)), qPrintable(tab->sb_status()));
      QCOMPARE(log->count(kLowBatteryWarning), step.warnings);
    }
    // The whole message is checked once, with percentage and device; the second warning says 18%,
    // so this text occurs a single time.
    QCOMPARE(log->count("[WARNING] ⚠️ SwitchBot バッテリー残量わずか (20%) — "
                        "電池交換してください (device=Hall)"),
             1);
  }

  void theStatusLine_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("line");
    QTest::newRow("no status update yet") << 0 << q("—");
    QTest::newRow("polling, motion")
        << 1 << q("✓ 有効  ● 検出中  device=Hall  battery=🔋 87%  last_poll=1700000000");
    QTest::newRow("off, nothing known")
        << 2 << q("○ 無効  ○ 静止  device=—  battery=—  last_poll=0");
    QTest::newRow("a fraction, and an error")
        << 3
        << q("✓ 有効  ○ 静止  device=Hall  battery=🪫 "
             "12.5% ⚠ 要交換  last_poll=1700000000"
             "  ⚠ HTTP 500: Internal Server Error");
  }
  // kind selects the state to build: 0 passes no state at all, 2 a default one with an empty name,
  // which shows a dash for name and battery and 0 for the last poll.
  void theStatusLine() {
    QFETCH(int, kind);
    QFETCH(QString, line);
    make(1h);
    std::optional<MotionState> state;
    if (kind == 1) {
      state = state_with_battery(87);
      state->detected = true;
    } else if (kind == 2) {
      state = MotionState{};
      state->device_name = "";
    } else if (kind == 3) {
      state = state_with_battery(12.5);
      state->last_error = "HTTP 500: Internal Server Error";
    }
    tab->_render_switchbot_state(state);
    QCOMPARE(tab->sb_status(), line);
    // The status line keeps the fraction as 12.5%, while the warning in the log gives 12%.
    if (kind == 3) QCOMPARE(log->count("バッテリー残量わずか (12%)"), 1);
  }

  // The line is rendered every 0.8 s with whatever the poller last saw; a long failure text
  // must not make the window wider than its smallest size.
  void aLongErrorDoesNotWidenTheWindow() {
    make(1h);
    MotionState state = state_with_battery(87);
    // The 200 letters at the end contain no space, so wrapping at words could not make them
    // narrower.
    state.last_error =
        "Failed to connect to api.switch-bot.com port 443 after 8000 ms: "
        "Couldn't connect to server; " +
        std::string(200, 'x');
    tab->_render_switchbot_state(state);
    // The full text must still be in the status, so the width may not be kept down by cutting the
    // text itself.
    QVERIFY(tab->sb_status().endsWith(QString(200, 'x')));
    QVERIFY2(tab->minimumSizeHint().width() <= 720,
             qPrintable(QString::number(tab->minimumSizeHint().width())));
  }

 private:
  // Creates the folder first, because an output stream does not create missing folders and would
  // fail to open the file.
  std::filesystem::path path_of_config() {
    std::filesystem::create_directories(user_config::config_dir());
    return user_config::config_path();
  }
  // Merges the given keys into the section as loaded and saves the whole record, so keys a test
  // does not name keep their values.
  void write_switchbot(Json section) {
    Json record = user_config::load();
    record["switchbot"].update(section);
    user_config::save(record);
  }
  // The form takes its values from the configuration when it is built, so write_switchbot has to
  // come before this call.
  void make(std::chrono::milliseconds auto_discover) {
    tab = std::make_unique<SwitchBotTab>(*actions, *prompter, auto_discover);
  }

  std::unique_ptr<test::TempDir> config_home;
  std::unique_ptr<test::FakeSwitchBotActions> actions;
  std::unique_ptr<test::RecordingPrompter> prompter;
  std::unique_ptr<test::LineLog> log;
  // Declared last and so destroyed first, before the fakes it refers to.
  std::unique_ptr<SwitchBotTab> tab;
};

// Widgets need a QApplication, which this main creates. The class is declared in a source file, so
// its moc output has to be included below.
QTEST_MAIN(SwitchBotTabTest)
#include "switchbot_tab_test.moc"
