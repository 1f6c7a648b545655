// The third tab, "🌐 SwitchBot": the cloud credentials, the account's devices with the motion
// sensor picked, polling on or off, and the poller's state in one status line.
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <optional>
#include <vector>

#include "core/wire_json.hpp"
#include "switchbot/motion_state.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace talviq {

class Prompter;
class SwitchBotActions;

class SwitchBotTab final : public QWidget {
 public:
  // Reads the configuration file. With a token and a secret there, a discovery runs once,
  // `auto_discover_delay` after construction (tests shorten it).
  SwitchBotTab(SwitchBotActions& actions, Prompter& prompter,
               std::chrono::milliseconds auto_discover_delay = std::chrono::milliseconds(2000),
               QWidget* parent = nullptr);

  // Whether the configuration file holds what the discovery at construction needs.
  static bool discovers_at_start();

  void _on_switchbot_discover();
  // Fills the table and the combo box from a discovery and chooses a device.
  void _render_switchbot_devices(const Json& devices);
  void _on_switchbot_pick();
  void _on_switchbot_combo_pick(int index);
  void _on_switchbot_save();
  // The status line; nothing (no status update yet) reads "—". Logs a low sensor battery once
  // until it reads above 25 again.
  void _render_switchbot_state(const std::optional<MotionState>& state);

  // The chosen device id, which no widget shows as such.
  const QString& sb_device() const { return sb_device_; }
  QString sb_device_display() const;
  QString sb_status() const;
  const std::vector<Json>& switchbot_devices() const { return _switchbot_devices; }

  QLineEdit* entry_token = nullptr;
  QLineEdit* entry_secret = nullptr;
  QComboBox* cb_device = nullptr;
  QCheckBox* chk_enabled = nullptr;
  QPushButton* btn_save = nullptr;
  QPushButton* btn_discover = nullptr;
  QTreeWidget* tree_sb = nullptr;
  QLabel* sb_status_label = nullptr;

  bool _sb_battery_low_alerted = false;

 private:
  // The battery part of the status line, with the once-only warning.
  QString battery_part(const MotionState& state, const QString& name);

  SwitchBotActions& actions_;
  Prompter& prompter_;
  QString sb_device_;
  std::vector<Json> _switchbot_devices;
};

}  // namespace talviq
