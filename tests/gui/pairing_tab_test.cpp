// The pairing tab's rules, with its work finished by the test from another thread.
#include "gui/pairing_tab.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

#include "tests/gui/line_log.hpp"
#include "tests/gui/panel_fakes.hpp"

using namespace talviq;
using namespace std::chrono_literals;

namespace {

QString q(const char* text) {
  return QString::fromUtf8(text);
}

using ScanOutcome = WorkResult<std::vector<PairCandidate>>;
using ConnectOutcome = WorkResult<PairResult>;

// Gathers all columns of a row, so one comparison covers the whole row and also catches a column
// too many or too few.
QStringList row_texts(const QTreeWidgetItem* item) {
  QStringList texts;
  for (int c = 0; c < item->columnCount(); ++c)
    texts << item->text(c);
  return texts;
}

}  // namespace

// The _data slots pass these types through QTest::addColumn and QFETCH, which need them known to
// Qt's meta-type system. The macro specialises a Qt template, so it stands outside the unnamed
// namespace.
Q_DECLARE_METATYPE(ScanOutcome)
Q_DECLARE_METATYPE(ConnectOutcome)

class PairingTabTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    actions = std::make_unique<test::FakePairingActions>();
    prompter = std::make_unique<test::RecordingPrompter>();
    log = std::make_unique<test::LineLog>();
    tab = std::make_unique<PairingTab>(*actions, *prompter);
  }

  // The tab is destroyed while the actions and the prompter it was given are still alive; init
  // then replaces those two.
  void cleanup() {
    tab.reset();
    log.reset();
  }

  // Numbered candidates come sorted from the hub, unnumbered ones last; a missing number
  // shows "?", a missing signal strength "—".
  void aScanShowsItsProgressThenTheCandidates() {
    QCOMPARE(tab->scan_pair_status(), q("待機中"));
    tab->btn_scan_pair->click();
    QCOMPARE(tab->scan_pair_status(), q("スキャン中…"));
    QVERIFY(!tab->btn_scan_pair->isEnabled());
    // The fake keeps the callback without calling it, so the tab stays in its scanning state until
    // the test delivers a result.
    QCOMPARE(actions->scans, (std::vector<std::chrono::milliseconds>{4000ms}));

    // The fields are address, name, number, signal strength and link state, while the table shows
    // number, name and address first. The expected rows below are therefore in another order.
    const std::vector<PairCandidate> found{
        {"AA:03", "$vyra-3", 3, -48, true},
        {"AA:0C", "$vyra-12", 12, std::nullopt, false},
        {"AA:FF", "$vyra-x", std::nullopt, -71, false},
    };
    test::on_other_thread([&] { actions->scan_done({found, {}}); });
    // The callback has returned by now, but on another thread, and widgets may be touched only on
    // the GUI thread. QTRY_COMPARE runs the event loop while it waits, so an update posted to this
    // thread can arrive.
    QTRY_COMPARE(tab->scan_pair_status(), q("発見: 3 台"));
    QVERIFY(tab->btn_scan_pair->isEnabled());
    QCOMPARE(tab->tree_pair->topLevelItemCount(), 3);
    QCOMPARE(row_texts(tab->tree_pair->topLevelItem(0)),
             (QStringList{"3", "$vyra-3", "AA:03", "-48", q("接続済")}));
    QCOMPARE(row_texts(tab->tree_pair->topLevelItem(1)),
             (QStringList{"12", "$vyra-12", "AA:0C", q("—"), q("未接続")}));
    QCOMPARE(row_texts(tab->tree_pair->topLevelItem(2)),
             (QStringList{"?", "$vyra-x", "AA:FF", "-71", q("未接続")}));
    QVERIFY(log->lines().empty());
  }

  // Every way a scan can end leaves a usable button and says what happened; only a scan
  // that finished replaces the rows.
  void everyEndOfAScanGivesTheButtonBack_data() {
    QTest::addColumn<bool>("submitted");
    QTest::addColumn<ScanOutcome>("outcome");
    QTest::addColumn<QString>("status");
    // The table starts with one row, so 0 means that the result replaced it and 1 means that the
    // old row was kept. Failed work counts as a finished scan with no candidates.
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("warning");

    QTest::newRow("nothing found") << true << ScanOutcome{std::vector<PairCandidate>{}, {}}
                                   << q("発見: 0 台") << 0 << QString();
    QTest::newRow("the work failed")
        << true << ScanOutcome{std::nullopt, "bus gone"} << q("発見: 0 台") << 0
        << q("[WARNING] pair scan err: bus gone");
    // The third field separates a stop from a failure, although both carry an error text. With it
    // set, the text is neither shown nor logged and the old row stays.
    QTest::newRow("the daemon stopped during the scan")
        << true << ScanOutcome{std::nullopt, "daemon loop closed before the work ran", true}
        << q("中断: daemon が停止しました") << 1 << QString();
    // The outcome is only a filler in this row, because the test delivers no result when the work
    // was refused.
    QTest::newRow("no daemon loop took it")
        << false << ScanOutcome{} << q("daemon 停止中 — ▶ Start してから再度スキャン") << 1
        << QString();
  }
  void everyEndOfAScanGivesTheButtonBack() {
    QFETCH(bool, submitted);
    QFETCH(ScanOutcome, outcome);
    QFETCH(QString, status);
    QFETCH(int, rows);
    QFETCH(QString, warning);
    tab->_render_pair_results({{"AA:01", "$vyra-1", 1, -50, false}});

    actions->loop = submitted;
    tab->btn_scan_pair->click();
    // The fake stores the callback even when it refuses the work, so the test has to leave it
    // uncalled here, as a host that took no work would.
    if (submitted) test::on_other_thread([&] { actions->scan_done(outcome); });
    QTRY_COMPARE(tab->scan_pair_status(), status);
    QVERIFY(tab->btn_scan_pair->isEnabled());
    QCOMPARE(tab->tree_pair->topLevelItemCount(), rows);
    if (warning.isEmpty()) {
      QVERIFY(log->lines().empty());
    } else {
      QCOMPARE(log->count(warning.toStdString()), 1);
    }
  }

  void withoutAHubTheScanButtonDoesNothing() {
    // Turned off after the tab was built, so the hub must be looked up at the click. The status
    // stays at its starting text.
    actions->hub = false;
    tab->btn_scan_pair->click();
    QCOMPARE(tab->scan_pair_status(), q("待機中"));
    QVERIFY(tab->btn_scan_pair->isEnabled());
    QVERIFY(actions->scans.empty());
  }

  void connectWithoutSelectionAsksToChoose() {
    tab->_render_pair_results({{"AA:01", "$vyra-1", 1, -50, false}});
    tab->btn_pair_connect->click();
    QCOMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].kind, q("information"));
    QCOMPARE(prompter->boxes[0].title, q("選択なし"));
    QCOMPARE(prompter->boxes[0].text, q("接続するデバイスを選んでください。"));
    QVERIFY(actions->connects.empty());
    QVERIFY(log->lines().empty());
  }

  void theResultBoxSaysHowTheConnectEnded_data() {
    // The text after "失敗" comes from the hub's refusal if there is one, or from the work's own
    // error if there is no result at all. A result that is not linked and gives no reason reads
    // "unknown".
    QTest::addColumn<ConnectOutcome>("outcome");
    QTest::addColumn<QString>("message");
    QTest::newRow("linked") << ConnectOutcome{PairResult{true, std::nullopt, 3, "$vyra-3"}, {}}
                            << q("#3 $vyra-3");
    QTest::newRow("refused by the hub")
        << ConnectOutcome{PairResult{false, "already connecting", 0, {}}, {}}
        << q("失敗: already connecting");
    QTest::newRow("attempted, link not up")
        << ConnectOutcome{PairResult{false, std::nullopt, 3, "$vyra-3"}, {}} << q("失敗: unknown");
    QTest::newRow("the work failed")
        << ConnectOutcome{std::nullopt, "bus gone"} << q("失敗: bus gone");
    QTest::newRow("the daemon stopped first")
        << ConnectOutcome{std::nullopt, "daemon loop closed before the work ran", true}
        << q("中断: daemon が停止しました");
  }
  void theResultBoxSaysHowTheConnectEnded() {
    QFETCH(ConnectOutcome, outcome);
    QFETCH(QString, message);
    tab->_render_pair_results(
        {{"AA:01", "$vyra-1", 1, -50, false}, {"AA:03", "$vyra-3", 3, -60, false}});
    // The second row is chosen, so the address AA:03 in the request proves that the selection was
    // used and not the first row.
    tab->tree_pair->setCurrentItem(tab->tree_pair->topLevelItem(1));
    tab->btn_pair_connect->click();
    QCOMPARE(actions->connects, (std::vector<std::string>{"AA:03"}));
    QCOMPARE(log->count("[INFO] → pair_connect: AA:03"), 1);
    // The request has been accepted but not answered, so a box at this point would report a result
    // that does not exist yet.
    QVERIFY(prompter->boxes.empty());

    test::on_other_thread([&] { actions->connect_done(outcome); });
    // The other thread was joined before this wait begins, so the prompter's plain vector is not
    // read while that thread could still be running.
    QTRY_COMPARE(prompter->boxes.size(), std::size_t(1));
    QCOMPARE(prompter->boxes[0].kind, q("information"));
    QCOMPARE(prompter->boxes[0].title, q("ペアリング結果"));
    QCOMPARE(prompter->boxes[0].text, message);
  }

 private:
  std::unique_ptr<test::FakePairingActions> actions;
  std::unique_ptr<test::RecordingPrompter> prompter;
  std::unique_ptr<test::LineLog> log;
  // Declared last, so it is destroyed ahead of the fakes it was given.
  std::unique_ptr<PairingTab> tab;
};

QTEST_MAIN(PairingTabTest)
#include "pairing_tab_test.moc"
