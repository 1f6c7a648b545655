// The first tab, "🔵 Bluetooth": the devices the hub has registered, with link state and
// battery, and the buttons that act on one device or on all of them.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "daemon/ble_manager.hpp"
#include "gui/battery.hpp"
#include "gui/latest.hpp"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace talviq {

class DeviceActions;
class Prompter;

class DevicesTab final : public QWidget {
 public:
  // The tab keeps no data of its own: it reads the latest handed-over device list and the
  // battery readings, both owned by the window.
  DevicesTab(DeviceActions& actions, Prompter& prompter,
             const Latest<std::vector<DeviceSummary>>& devices,
             const std::map<int, BatteryReading>& battery, QWidget* parent = nullptr);

  // Rebuilds the table and the count label when what they show would change; the same rows
  // again draw nothing. The selected device stays selected.
  void _render_devices(const std::vector<DeviceSummary>& devices);
  // From the next render on, the count label also says whether no daemon runs.
  void show_daemon_stopped(bool stopped);
  // The selected device's number; without a selection the "選択なし" box, and nothing.
  std::optional<int> _selected_device_number();

  void _on_disconnect_one();
  void _on_power_off_one();
  void _on_disconnect_all();
  void _on_power_off_all();
  void _on_scan_now();
  void _on_battery_refresh();

  QTreeWidget* tree_devices = nullptr;
  QLabel* devices_count_label = nullptr;
  QPushButton* btn_disconnect_one = nullptr;
  QPushButton* btn_power_off_one = nullptr;
  QPushButton* btn_battery_refresh = nullptr;
  QPushButton* btn_scan = nullptr;
  QPushButton* btn_disconnect_all = nullptr;
  QPushButton* btn_power_off_all = nullptr;

 private:
  // One row as the table shows it: the texts of its cells and their colour.
  struct Row {
    std::array<QString, 5> cells;
    QString colour;   // empty: the table's own
    QString tooltip;  // of every cell: the adapter of a linked device
    bool operator==(const Row&) const = default;
  };
  Row row_of(const DeviceSummary& device) const;
  std::optional<int> selected_number() const;

  DeviceActions& actions_;
  Prompter& prompter_;
  const Latest<std::vector<DeviceSummary>>& devices_;
  const std::map<int, BatteryReading>& battery_;
  bool daemon_stopped_ = false;
  // What the table and the count show now.
  std::vector<Row> shown_rows_;
  QString shown_count_;
};

// Text colour of a battery level's row tag: batt_low, batt_med, batt_high.
const char* battery_row_colour(const std::string& level);

}  // namespace talviq
