/*
 * Builds the tab's widgets once, then keeps two flows apart: device lists come in through
 * _render_devices, and button clicks go out through actions_. A render turns each device into a
 * Row of finished texts and compares the rows with those last drawn, so the table is rebuilt only
 * on a visible difference. A click passes the hub check and, where needed, the selection, link
 * state and a question before its request is handed on. No handler touches the table after a
 * request; the next render does that.
 */
#include "gui/devices_tab.hpp"

#include <spdlog/spdlog.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/device_actions.hpp"
#include "gui/fonts.hpp"
#include "gui/panel_style.hpp"
#include "gui/prompter.hpp"
#include "gui/table_columns.hpp"

namespace talviq {

namespace {

// Indexes kColumnSpecs, Row::cells and the tree's columns alike, so the order must match the
// specs. kColumns is the count, 5, which is also the fixed size of Row::cells in the header: a new
// column changes all three.
enum Column { kNumber, kName, kAddress, kStatus, kBattery, kColumns };

constexpr TableColumn kColumnSpecs[kColumns] = {
    {"#", 50, Qt::AlignCenter},  {"Name", 170}, {"Address", 200}, {"Status", 100, Qt::AlignCenter},
    {"🔋", 100, Qt::AlignCenter},
};

// Made without a parent: the tab takes ownership when the row layout holding it is added to the
// tab's layout.
QFrame* vertical_separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// The length is passed along, so the view needs no terminating null. The bytes are read as UTF-8,
// which the Japanese texts and emoji here rely on.
QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Any level other than "low" and "medium", an empty or unknown one included, gets the green.
const char* battery_row_colour(const std::string& level) {
  if (level == "low") return "#ef4444";     // batt_low
  if (level == "medium") return "#fbbf24";  // batt_med
  return "#22c55e";                         // batt_high: high and full
}

// The four references are stored, not copied, so what they refer to must outlive the tab. The
// table stays empty until the first _render_devices.
DevicesTab::DevicesTab(DeviceActions& actions, Prompter& prompter,
                       const Latest<std::vector<DeviceSummary>>& devices,
                       const std::map<int, BatteryReading>& battery, QWidget* parent)
    : QWidget(parent),
      actions_(actions),
      prompter_(prompter),
      devices_(devices),
      battery_(battery) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  // No automatic gap between the rows: the addSpacing calls below set each one by hand.
  layout->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* title = new QLabel(qtext("接続中の TALVIQ kelo デバイス"));
  title->setFont(sans_font(11, true));
  devices_count_label = new QLabel(qtext("0 台"));
  set_text_colour(*devices_count_label, QColor(0x5f, 0xb3, 0xff));
  header->addWidget(title);
  header->addWidget(devices_count_label);
  header->addStretch(1);
  layout->addLayout(header);

  tree_devices = new QTreeWidget;
  setup_table(*tree_devices, kColumnSpecs, 10, Headings::centred);
  layout->addSpacing(8);
  // The stretch of 1 gives the table all spare height, so the button rows keep theirs.
  layout->addWidget(tree_devices, 1);
  layout->addSpacing(8);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);  // else they take the tab's 0, and touch
  btn_disconnect_one = new QPushButton(qtext("✗ 個別切断"));
  btn_power_off_one = new QPushButton(qtext("⏻ 個別 電源OFF"));
  btn_battery_refresh = new QPushButton(qtext("🔋 残量更新"));
  btn_scan = new QPushButton(qtext("🔍 スキャン"));
  buttons->addWidget(btn_disconnect_one);
  buttons->addWidget(btn_power_off_one);
  buttons->addWidget(vertical_separator());
  buttons->addWidget(btn_battery_refresh);
  buttons->addWidget(vertical_separator());
  buttons->addWidget(btn_scan);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  layout->addSpacing(12);
  auto* bulk = new QHBoxLayout;
  bulk->setSpacing(6);
  auto* bulk_label = new QLabel(qtext("一括操作:"));
  bulk_label->setFont(sans_font(9, true));
  btn_disconnect_all = new QPushButton(qtext("✗ 全切断"));
  btn_power_off_all = new QPushButton(qtext("⏻ 全機 電源OFF"));
  auto* hint = new QLabel(qtext("(電源OFF コマンド: [0x88, 0x00])"));
  hint->setFont(sans_font(8));
  set_text_colour(*hint, QColor(0x94, 0xa3, 0xc4));
  bulk->addWidget(bulk_label);
  bulk->addWidget(btn_disconnect_all);
  bulk->addWidget(btn_power_off_all);
  bulk->addWidget(hint);
  bulk->addStretch(1);
  layout->addLayout(bulk);

  // With `this` as context the connections end with the tab, so no click can reach a destroyed
  // one. The lambdas also drop the checked flag that clicked carries.
  connect(btn_disconnect_one, &QPushButton::clicked, this, [this] { _on_disconnect_one(); });
  connect(btn_power_off_one, &QPushButton::clicked, this, [this] { _on_power_off_one(); });
  connect(btn_battery_refresh, &QPushButton::clicked, this, [this] { _on_battery_refresh(); });
  connect(btn_scan, &QPushButton::clicked, this, [this] { _on_scan_now(); });
  connect(btn_disconnect_all, &QPushButton::clicked, this, [this] { _on_disconnect_all(); });
  connect(btn_power_off_all, &QPushButton::clicked, this, [this] { _on_power_off_all(); });
}

void DevicesTab::show_daemon_stopped(bool stopped) {
  daemon_stopped_ = stopped;
}

// Reads battery_ at the time of the call, so the same device list can give a different row once a
// reading has changed. A "low" reading of 15 gives "🪫 15%" with every cell in #ef4444; "medium"
// keeps the 🔋 icon and changes only the colour. Without a reading the cell is a dash and the
// colour stays empty.
DevicesTab::Row DevicesTab::row_of(const DeviceSummary& device) const {
  Row row;
  row.cells[kNumber] = QString::number(device.number);
  row.cells[kName] = qtext(device.name);
  row.cells[kAddress] = qtext(device.address);
  row.cells[kStatus] = device.connected ? qtext("🟢 接続中") : qtext("🔴 切断");
  if (device.connected && !device.adapter.empty())
    row.tooltip = qtext("アダプタ: ") + qtext(device.adapter);
  if (const auto found = battery_.find(device.number); found != battery_.end()) {
    const BatteryReading& reading = found->second;
    const char* icon = reading.level == "low" ? "🪫" : "🔋";
    row.cells[kBattery] = qtext(icon) + " " + QString::number(reading.percent) + "%";
    row.colour = QString::fromLatin1(battery_row_colour(reading.level));
  } else {
    row.cells[kBattery] = qtext("—");
  }
  return row;
}

void DevicesTab::_render_devices(const std::vector<DeviceSummary>& devices) {
  std::vector<Row> rows;
  rows.reserve(devices.size());
  int connected = 0;
  for (const DeviceSummary& device : devices) {
    if (device.connected) ++connected;
    rows.push_back(row_of(device));
  }
  QString count = QString::number(connected) + qtext(" 台接続中");
  if (daemon_stopped_) count += qtext(" — daemon 停止中");
  // Compared apart from the rows, as the stopped flag changes only this text: the label can change
  // while the table is left alone. shown_count_ starts empty, so the first render replaces the
  // constructor's text even with no devices.
  if (count != shown_count_) {
    devices_count_label->setText(count);
    shown_count_ = count;
  }
  // Drawn already: a table rebuilt for nothing costs a paint, and the X server's work after it.
  if (rows == shown_rows_ && tree_devices->topLevelItemCount() == static_cast<int>(rows.size()))
    return;

  // Taken before clear(), which deletes the items the selection is read from. The device's number
  // is kept, not its row index, so the selection follows a device that moves in the list; if the
  // device has gone, nothing is selected.
  const std::optional<int> keep = selected_number();
  // Painting is held back until the table is full again, so the emptied state is never drawn. It
  // must be switched on again on every way out of here.
  tree_devices->setUpdatesEnabled(false);
  tree_devices->clear();
  QTreeWidgetItem* reselect = nullptr;
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto* item = new QTreeWidgetItem;
    for (int c = 0; c < kColumns; ++c) {
      item->setText(c, rows[i].cells[c]);
      if (!rows[i].colour.isEmpty()) item->setForeground(c, QColor(rows[i].colour));
      if (!rows[i].tooltip.isEmpty()) item->setToolTip(c, rows[i].tooltip);
    }
    align_cells(*item, kColumnSpecs);
    // rows[i] was built from devices[i], so the indexes agree. An empty `keep` equals no number.
    if (keep == devices[i].number) reselect = item;
    items.push_back(item);
  }
  tree_devices->addTopLevelItems(items);
  // Only after the items have been added: an item outside the tree cannot be made current.
  if (reselect) tree_devices->setCurrentItem(reselect);
  tree_devices->setUpdatesEnabled(true);
  shown_rows_ = std::move(rows);
}

// Reads the number back from the text of the row's first cell, so that cell must hold the bare
// number. Shows no box, which lets a render call it.
std::optional<int> DevicesTab::selected_number() const {
  const auto selected = tree_devices->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  bool ok = false;
  const int number = selected.front()->text(kNumber).toInt(&ok);
  return ok ? std::optional<int>(number) : std::nullopt;
}

std::optional<int> DevicesTab::_selected_device_number() {
  if (tree_devices->selectedItems().isEmpty()) {
    prompter_.information(this, qtext("選択なし"),
                          qtext("対象のデバイスを一覧から選んでください。"));
    return std::nullopt;
  }
  return selected_number();
}

// Passes the number on without looking at the link state, and without a question.
void DevicesTab::_on_disconnect_one() {
  if (!actions_.has_hub()) return;
  const auto number = _selected_device_number();
  if (!number) return;
  actions_.disconnect_one(*number);
  spdlog::info("✗ 切断要求 → #{}", *number);
}

void DevicesTab::_on_power_off_one() {
  if (!actions_.has_hub()) return;
  const auto number = _selected_device_number();
  if (!number) return;
  // `found` points into this list, so the shared pointer has to be held as long as it is used. The
  // list may be newer than the table: a selected device that is no longer in it gets the same box
  // as one without a link.
  const auto devices = devices_.get();
  const auto found = std::find_if(devices->begin(), devices->end(),
                                  [&](const DeviceSummary& d) { return d.number == *number; });
  const QString n = QString::number(*number);
  if (found == devices->end() || !found->connected) {
    prompter_.warning(this, qtext("未接続"),
                      qtext("デバイス #") + n +
                          qtext(" は接続されていません。\nまずペアリングタブで接続してから操作して"
                                "ください。"));
    return;
  }
  if (!prompter_.question(this, qtext("確認"),
                          qtext("デバイス #") + n +
                              qtext(" の電源を OFF にしますか?\n再使用には物理的に再起動が必要で"
                                    "す。"))) {
    return;
  }
  actions_.power_off_one(*number);
  spdlog::info("⏻ 電源 OFF 要求 → #{}", *number);
}

// Sent without a question, unlike the power-offs, after which a device has to be restarted by
// hand.
void DevicesTab::_on_disconnect_all() {
  if (!actions_.has_hub()) return;
  actions_.stop_active();
  spdlog::info("✗ 全切断要求");
}

// Counts the linked devices in the latest list, not the table's rows: with three listed and two
// linked, the question names 2. With none linked, or an empty list, a box says so and no request
// goes out.
void DevicesTab::_on_power_off_all() {
  if (!actions_.has_hub()) return;
  const auto devices = devices_.get();
  const auto count = std::count_if(devices->begin(), devices->end(),
                                   [](const DeviceSummary& d) { return d.connected; });
  if (count == 0) {
    prompter_.information(
        this, qtext("対象なし"),
        qtext("現在接続中のデバイスはありません。\nまずペアリングタブで接続してから"
              "操作してください。"));
    return;
  }
  if (!prompter_.question(this, qtext("確認"),
                          qtext("接続中の ") + QString::number(count) +
                              qtext(" 台すべての電源を OFF にしますか?\n再使用には物理的に再起動が"
                                    "必要です。"))) {
    return;
  }
  actions_.power_off_all();
  spdlog::info("⏻ 全機 電源 OFF 要求 ({} 台)", count);
}

void DevicesTab::_on_scan_now() {
  if (!actions_.has_hub()) return;
  actions_.start_active();
}

void DevicesTab::_on_battery_refresh() {
  actions_.battery_refresh();
}

}  // namespace talviq
