// The devices tab's rules, against recorded requests and answered message boxes.
#include "gui/devices_tab.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

#include "tests/gui/line_log.hpp"
#include "tests/gui/panel_fakes.hpp"

using namespace talviq;

namespace {

// The literals hold UTF-8 bytes, so Japanese text and emoji are decoded here before they are
// compared with a widget's QString.
QString q(const char* text) {
  return QString::fromUtf8(text);
}

// The number is appended to both name and address, so device(7, true) is "$vyra-7" at
// AA:00:00:00:00:07. One digit keeps the address well formed. The adapter is left at its default
// for a test to fill in.
DeviceSummary device(int number, bool connected) {
  return {number, "$vyra-" + std::to_string(number), "AA:00:00:00:00:0" + std::to_string(number),
          connected};
}

}  // namespace

// Qt Test runs each private slot as a test, with init and cleanup around it, once per row where a
// slot of the same name ending in _data supplies rows. The helpers below the slots are plain
// methods, so they are not run as tests.
class DevicesTabTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The tab is built last because it takes the fakes, the list holder and the battery map as
  // arguments. The map is a plain member that outlives a single test, so it is emptied here to
  // keep readings from leaking into the next one.
  void init() {
    actions = std::make_unique<test::FakeDeviceActions>();
    prompter = std::make_unique<test::RecordingPrompter>();
    devices = std::make_unique<Latest<std::vector<DeviceSummary>>>();
    battery.clear();
    log = std::make_unique<test::LineLog>();
    tab = std::make_unique<DevicesTab>(*actions, *prompter, *devices, battery);
  }

  // The tab goes first, while the objects it was built with still exist. If it stayed, the next
  // init would replace the fakes underneath it.
  void cleanup() {
    tab.reset();
    log.reset();
  }

  void withoutSelectionAsksToChooseAndDoesNothingElse_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("disconnect one") << "disconnect_one";
    QTest::newRow("power off one") << "power_off_one";
  }
  void withoutSelectionAsksToChooseAndDoesNothingElse() {
    QFETCH(QString, button);
    // A row is on show but not selected, so the box comes from the missing choice and not from an
    // empty list.
    show({device(1, true)});
    (button == "disconnect_one" ? tab->btn_disconnect_one : tab->btn_power_off_one)->click();
    QCOMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].kind, q("information"));
    QCOMPARE(prompter->boxes[0].title, q("選択なし"));
    QCOMPARE(prompter->boxes[0].text, q("対象のデバイスを一覧から選んでください。"));
    QVERIFY(actions->calls.empty());
    QVERIFY(log->lines().empty());
  }

  // A linked row names the adapter of its link; a dropped one names none.
  void aLinkedRowsTooltipNamesItsAdapter() {
    DeviceSummary linked = device(1, true);
    linked.adapter = "hci1";
    DeviceSummary dropped = device(2, false);
    dropped.adapter = "hci0";  // as a central could still tell it
    show({linked, dropped});
    // Tooltips are held per column in a QTreeWidget, so a check of column 0 alone would miss a
    // cell without one.
    for (int column = 0; column < tab->tree_devices->columnCount(); ++column) {
      QCOMPARE(tab->tree_devices->topLevelItem(0)->toolTip(column), q("アダプタ: hci1"));
      QCOMPARE(tab->tree_devices->topLevelItem(1)->toolTip(column), QString());
    }
  }

  // The list may show a device whose link dropped: it cannot be powered off, but it can be
  // disconnected (which removes it from the registry).
  void aDroppedDeviceWarnsOnPowerOffAndIsStillDisconnected() {
    show({device(1, true), device(2, false)});
    // Device 2 sits in the second row, so the number in the box and in the request must come from
    // the selection and not from the first row.
    select(2);
    tab->btn_power_off_one->click();
    QCOMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].kind, q("warning"));
    QCOMPARE(prompter->boxes[0].title, q("未接続"));
    QCOMPARE(prompter->boxes[0].text,
             q("デバイス #2 は接続されていません。\nまずペアリングタブで接続してから操作して"
               "ください。"));
    QVERIFY(actions->calls.empty());

    // The warning left the selection alone, so this click acts on device 2 without selecting it
    // again.
    tab->btn_disconnect_one->click();
    QCOMPARE(actions->calls, (std::vector<std::string>{"disconnect_one 2"}));
    QVERIFY(log->contains("[INFO] ✗ 切断要求 → #2"));
  }

  void powerOffOneGoesAheadOnlyOnYes_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
  }
  void powerOffOneGoesAheadOnlyOnYes() {
    QFETCH(bool, yes);
    // The fake answers at the moment it is asked, so the answer has to be set before the click.
    // The box is recorded for "no" as well.
    prompter->answer = yes;
    show({device(1, true), device(7, true)});
    select(7);
    tab->btn_power_off_one->click();
    QCOMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].title, q("確認"));
    QCOMPARE(prompter->boxes[0].text,
             q("デバイス #7 の電源を OFF にしますか?\n再使用には物理的に再起動が必要です。"));
    QCOMPARE(actions->calls.size(), yes ? std::size_t(1) : std::size_t(0));
    // A failed QCOMPARE leaves the slot, so calls[0] is read only after the line above has
    // confirmed that there is one entry.
    if (yes) QCOMPARE(actions->calls[0], std::string("power_off_one 7"));
    QCOMPARE(log->contains("⏻ 電源 OFF 要求 → #7"), yes);
  }

  // The question counts the connected devices; the power-off itself covers every one.
  void powerOffAllNamesTheConnectedCount() {
    // Devices 1, 3 and 4 are connected and 2 is not, so the question must say 3 and not the 4
    // rows. The prompter's default answer is yes, so the request follows.
    show({device(1, true), device(2, false), device(3, true), device(4, true)});
    tab->btn_power_off_all->click();
    QCOMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].title, q("確認"));
    QCOMPARE(
        prompter->boxes[0].text,
        q("接続中の 3 台すべての電源を OFF にしますか?\n再使用には物理的に再起動が必要です。"));
    QCOMPARE(actions->calls, (std::vector<std::string>{"power_off_all"}));
    QVERIFY(log->contains("[INFO] ⏻ 全機 電源 OFF 要求 (3 台)"));
  }

  void powerOffAllWithNothingConnectedSaysSo() {
    // The list has a row but no link, so the count of connected devices is 0 and the user is
    // informed instead of asked.
    show({device(2, false)});
    tab->btn_power_off_all->click();
    QCOMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].kind, q("information"));
    QCOMPARE(prompter->boxes[0].title, q("対象なし"));
    QCOMPARE(prompter->boxes[0].text,
             q("現在接続中のデバイスはありません。\nまずペアリングタブで接続してから操作して"
               "ください。"));
    QVERIFY(actions->calls.empty());
  }

  void bulkAndScanButtonsSubmitWithoutAsking() {
    show({});
    tab->btn_disconnect_all->click();
    tab->btn_scan->click();
    tab->btn_battery_refresh->click();
    QVERIFY(prompter->boxes.empty());
    // The entries stand in click order: disconnect all becomes stop_active, scan becomes
    // start_active, and the battery button becomes battery_refresh.
    QCOMPARE(actions->calls,
             (std::vector<std::string>{"stop_active", "start_active", "battery_refresh"}));
    QVERIFY(log->contains("[INFO] ✗ 全切断要求"));
    QCOMPARE(log->lines().size(), std::size_t(1));  // the scan is logged by the device manager
  }

  void withoutAHubEveryButtonIsInert() {
    // The flag drops after init has built the tab, so the tab has to ask for the hub later than in
    // its constructor.
    actions->hub = false;
    show({device(1, true)});
    // With a device selected, the two single-device buttons cannot be silent merely for want of a
    // choice; that case would open a box.
    select(1);
    for (QPushButton* button : {tab->btn_disconnect_one, tab->btn_power_off_one, tab->btn_scan,
                                tab->btn_disconnect_all, tab->btn_power_off_all})
      button->click();
    QVERIFY(prompter->boxes.empty());
    QVERIFY(actions->calls.empty());
    QVERIFY(log->lines().empty());
  }

  void rowsShowLinkStateBatteryAndTheirColour() {
    // Before the first render the label has no word for the link state; once a list has been
    // shown, even an empty one, it reads "接続中".
    QCOMPARE(tab->devices_count_label->text(), q("0 台"));
    battery[1] = _raw_to_battery(100);  // medium 58
    battery[2] = _raw_to_battery(70);   // low 12
    battery[4] = _raw_to_battery(140);  // full 95
    // Device 3 has no entry in the battery map and no link, so its row shows a dash and keeps the
    // default colour. It is also left out of the count, which gives 3.
    show({device(1, true), device(2, true), device(3, false), device(4, true)});
    QCOMPARE(tab->devices_count_label->text(), q("3 台接続中"));
    QCOMPARE(tab->tree_devices->topLevelItemCount(), 4);

    struct Row {
      const char* status;
      const char* battery;
      const char* colour;  // null: the default colour
    };
    const Row rows[] = {{"🟢 接続中", "🔋 58%", "#fbbf24"},
                        {"🟢 接続中", "🪫 12%", "#ef4444"},
                        {"🔴 切断", "—", nullptr},
                        {"🟢 接続中", "🔋 95%", "#22c55e"}};
    for (int i = 0; i < 4; ++i) {
      const QTreeWidgetItem* item = tab->tree_devices->topLevelItem(i);
      QCOMPARE(item->text(0), QString::number(i + 1));
      QCOMPARE(item->text(1), q(("$vyra-" + std::to_string(i + 1)).c_str()));
      QCOMPARE(item->text(3), q(rows[i].status));
      QCOMPARE(item->text(4), q(rows[i].battery));
      for (int c = 0; c < 5; ++c) {
        if (rows[i].colour) {
          QCOMPARE(item->foreground(c).color(), QColor(rows[i].colour));
        } else {
          // An item without a colour of its own returns a default QBrush, whose style is NoBrush.
          // Its color() would be black, which could not be told from a black set on purpose.
          QCOMPARE(item->foreground(c).style(), Qt::NoBrush);
        }
      }
    }
  }

  void anEmptyListShowsNoRowsAndZeroConnected() {
    show({device(1, true)});
    show({});
    QCOMPARE(tab->tree_devices->topLevelItemCount(), 0);
    QCOMPARE(tab->devices_count_label->text(), q("0 台接続中"));
  }

  // The same rows again leave the table's items as they are; anything the rows show that
  // changes (a link, a battery reading) draws them anew. A mark on the first item tells.
  void onlyAChangeRebuildsTheTable() {
    // The mark lives in the item's own data, so it vanishes with the item. On a newly made item
    // data() returns an invalid QVariant, which does not equal 1.
    const auto mark = [&] { tab->tree_devices->topLevelItem(0)->setData(0, Qt::UserRole, 1); };
    const auto kept = [&] {
      return tab->tree_devices->topLevelItem(0)->data(0, Qt::UserRole) == 1;
    };
    show({device(1, true), device(2, true)});
    mark();
    show({device(1, true), device(2, true)});
    QVERIFY(kept());

    show({device(1, false), device(2, true)});
    QVERIFY(!kept());
    QCOMPARE(tab->tree_devices->topLevelItem(0)->text(3), q("🔴 切断"));
    mark();
    // The reading belongs to device 2 while the mark sits on device 1's item, so losing the mark
    // shows that the whole table was drawn anew and not just the changed row.
    battery[2] = _raw_to_battery(70);
    show({device(1, false), device(2, true)});
    QVERIFY(!kept());
    QCOMPARE(tab->tree_devices->topLevelItem(1)->text(4), q("🪫 12%"));
    mark();
    tab->show_daemon_stopped(true);  // the count changes, the rows stay
    show({device(1, false), device(2, true)});
    QCOMPARE(tab->devices_count_label->text(), q("1 台接続中 — daemon 停止中"));
    QVERIFY(kept());
  }

  // The table is rebuilt when its rows change: the user's choice must survive that.
  void theSelectedDeviceStaysSelectedAcrossRebuilds() {
    show({device(1, true), device(3, true), device(5, true)});
    select(3);
    // Device 2 is inserted ahead of device 3, which moves from the second row to the third and
    // loses its link. The selection must therefore follow the number, not the row position.
    show({device(1, true), device(2, true), device(3, false), device(5, true)});
    const auto selected = tab->tree_devices->selectedItems();
    QCOMPARE(selected.size(), qsizetype(1));
    QCOMPARE(selected[0]->text(0), q("3"));

    // With device 3 gone the selection must become empty. If it moved to a neighbouring row, the
    // next click would disconnect a device the user never chose.
    show({device(1, true), device(5, true)});
    QVERIFY(tab->tree_devices->selectedItems().isEmpty());
    tab->btn_disconnect_one->click();
    QCOMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].title, q("選択なし"));
  }

 private:
  // Fills the holder the tab was built with and renders the same list by a direct call, so rows
  // and holder agree before the next click.
  void show(std::vector<DeviceSummary> list) {
    devices->set(list);
    tab->_render_devices(list);
  }
  // Looks the row up by the number in its first column. A number that is not in the table leaves
  // the selection as it was.
  void select(int number) {
    for (int i = 0; i < tab->tree_devices->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = tab->tree_devices->topLevelItem(i);
      if (item->text(0).toInt() == number) tab->tree_devices->setCurrentItem(item);
    }
  }

  std::unique_ptr<test::FakeDeviceActions> actions;
  std::unique_ptr<test::RecordingPrompter> prompter;
  std::unique_ptr<Latest<std::vector<DeviceSummary>>> devices;
  // Keyed by device number. Tests change it between two calls of show, and the next render must
  // pick the change up.
  std::map<int, BatteryReading> battery;
  std::unique_ptr<test::LineLog> log;
  // As the last member it is destroyed before the objects it was built with, even without cleanup.
  std::unique_ptr<DevicesTab> tab;
};

// Supplies main with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(DevicesTabTest)
#include "devices_tab_test.moc"
