#include "gui/pairing_tab.hpp"

#include <spdlog/spdlog.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/pairing_actions.hpp"
#include "gui/panel_style.hpp"
#include "gui/prompter.hpp"
#include "gui/table_columns.hpp"

namespace talviq {

namespace {

// The values serve both as tree column numbers and as indices into kColumnSpecs; kColumns must
// stay last, because it is the count.
enum Column { kNumber, kName, kAddress, kRssi, kStatus, kColumns };

constexpr TableColumn kColumnSpecs[kColumns] = {
    {"#", 50, Qt::AlignCenter},
    {"Name", 180},
    {"Address", 220},
    {"RSSI", 70, Qt::AlignCenter},
    {"Status", 120, Qt::AlignCenter},
};

// The length is passed along, so the view need not end in a NUL; the bytes must be UTF-8.
QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Work that the end of the daemon run cut short says so in these words, not in the host's.
constexpr const char* kDaemonStopped = "中断: daemon が停止しました";

// The message of the "ペアリング結果" box, built on the thread the result arrives on.
QString result_message(const WorkResult<PairResult>& outcome) {
  if (outcome.interrupted) return qtext(kDaemonStopped);
  if (!outcome.ok()) return qtext("失敗: ") + qtext(outcome.error);
  const PairResult& result = *outcome.value;
  if (result.ok) return "#" + QString::number(result.number) + " " + qtext(result.name);
  return qtext("失敗: ") + qtext(result.error.value_or("unknown"));
}

}  // namespace

PairingTab::PairingTab(PairingActions& actions, Prompter& prompter,
                       std::chrono::milliseconds scan_duration, QWidget* parent)
    : QWidget(parent), actions_(actions), prompter_(prompter), scan_duration_(scan_duration) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(0);

  auto* description = new QLabel(
      qtext("初回セットアップ用 — スキャンして $vyra-N 候補を見つけ、選択して接続します。"));
  set_text_colour(*description, QColor(0x94, 0xa3, 0xc4));
  description->setWordWrap(true);
  description->setMaximumWidth(820);
  description->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(description);

  layout->addSpacing(8);
  auto* scan_row = new QHBoxLayout;
  scan_row->setSpacing(10);
  btn_scan_pair = new QPushButton(qtext("▶ スキャン開始 (4 秒)"));
  scan_pair_status_label = new QLabel(qtext("待機中"));
  set_text_colour(*scan_pair_status_label, QColor(0x5f, 0xb3, 0xff));
  scan_row->addWidget(btn_scan_pair);
  scan_row->addWidget(scan_pair_status_label);
  scan_row->addStretch(1);
  layout->addLayout(scan_row);
  layout->addSpacing(6);

  tree_pair = new QTreeWidget;
  setup_table(*tree_pair, kColumnSpecs, 10, Headings::centred);
  layout->addSpacing(8);
  layout->addWidget(tree_pair, 1);
  layout->addSpacing(8);

  auto* action_row = new QHBoxLayout;
  action_row->setSpacing(6);
  btn_pair_connect = new QPushButton(qtext("✓ 選択して接続"));
  action_row->addWidget(btn_pair_connect);
  action_row->addStretch(1);
  layout->addLayout(action_row);

  connect(btn_scan_pair, &QPushButton::clicked, this, [this] { _on_scan_pair(); });
  connect(btn_pair_connect, &QPushButton::clicked, this, [this] { _on_pair_connect(); });
}

QString PairingTab::scan_pair_status() const {
  return scan_pair_status_label->text();
}

void PairingTab::_on_scan_pair() {
  if (!actions_.has_hub()) return;
  scan_pair_status_label->setText(qtext("スキャン中…"));
  btn_scan_pair->setEnabled(false);
  // Runs on the daemon thread: it only logs and posts what the UI thread is to show.
  const bool submitted = actions_.scan_pair_candidates(
      scan_duration_, [this](const WorkResult<std::vector<PairCandidate>>& outcome) {
        // The label says it: the scan did not fail, the daemon stopped under it.
        if (outcome.interrupted) {
          QMetaObject::invokeMethod(
              this, [this] { scan_not_finished(qtext(kDaemonStopped)); }, Qt::QueuedConnection);
          return;
        }
        if (!outcome.ok()) spdlog::warn("pair scan err: {}", outcome.error);
        std::vector<PairCandidate> candidates;
        if (outcome.ok()) candidates = *outcome.value;
        QMetaObject::invokeMethod(
            this, [this, candidates = std::move(candidates)] { _render_pair_results(candidates); },
            Qt::QueuedConnection);
      });
  if (!submitted) scan_not_finished(qtext("daemon 停止中 — ▶ Start してから再度スキャン"));
}

void PairingTab::scan_not_finished(const QString& status) {
  // The rows of the last finished scan stay: they are still what was last seen.
  scan_pair_status_label->setText(status);
  btn_scan_pair->setEnabled(true);
}

void PairingTab::_render_pair_results(const std::vector<PairCandidate>& candidates) {
  tree_pair->clear();
  QList<QTreeWidgetItem*> rows;
  for (const PairCandidate& candidate : candidates) {
    auto* item = new QTreeWidgetItem;
    item->setText(kNumber, candidate.number ? QString::number(*candidate.number) : "?");
    item->setText(kName, qtext(candidate.name));
    item->setText(kAddress, qtext(candidate.address));
    item->setText(kRssi, candidate.rssi ? QString::number(*candidate.rssi) : qtext("—"));
    item->setText(kStatus, candidate.connected ? qtext("接続済") : qtext("未接続"));
    align_cells(*item, kColumnSpecs);
    rows.push_back(item);
  }
  tree_pair->addTopLevelItems(rows);
  scan_pair_status_label->setText(qtext("発見: ") + QString::number(candidates.size()) +
                                  qtext(" 台"));
  btn_scan_pair->setEnabled(true);
}

void PairingTab::_on_pair_connect() {
  const auto selected = tree_pair->selectedItems();
  if (selected.isEmpty()) {
    prompter_.information(this, qtext("選択なし"), qtext("接続するデバイスを選んでください。"));
    return;
  }
  // The tree allows a single selection, so the front item is the whole choice.
  const QTreeWidgetItem* row = selected.front();
  // kAddress is column 2, so a row needs at least three columns before its address can be read.
  if (row->columnCount() < 3) return;
  const std::string address = row->text(kAddress).toStdString();
  if (address.empty() || !actions_.has_hub()) return;

  spdlog::info("→ pair_connect: {}", address);
  // Never disabled: a second press while the first connect runs gets the hub's
  // "already connecting" in a box of its own.
  actions_.pair_connect(address, [this](const WorkResult<PairResult>& outcome) {
    // The text is made before posting, so that just a QString crosses to the UI thread and the
    // result need not outlive the callback.
    const QString message = result_message(outcome);
    QMetaObject::invokeMethod(
        this, [this, message] { prompter_.information(this, qtext("ペアリング結果"), message); },
        Qt::QueuedConnection);
  });
}

}  // namespace talviq
