// The second tab, "🔍 ペアリング": a four-second scan that lists the kelo devices advertising
// now, without connecting any, and the connect of the one the user picks.
#pragma once

#include <QWidget>
#include <chrono>
#include <vector>

#include "daemon/ble_manager.hpp"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace talviq {

class PairingActions;
class Prompter;

class PairingTab final : public QWidget {
 public:
  // `scan_duration` is the pairing scan's length; tests shorten it.
  PairingTab(PairingActions& actions, Prompter& prompter,
             std::chrono::milliseconds scan_duration = std::chrono::milliseconds(4000),
             QWidget* parent = nullptr);

  void _on_scan_pair();
  // Rebuilds the table from a finished scan and gives the scan button back.
  void _render_pair_results(const std::vector<PairCandidate>& candidates);
  void _on_pair_connect();

  QString scan_pair_status() const;

  QPushButton* btn_scan_pair = nullptr;
  QLabel* scan_pair_status_label = nullptr;
  QTreeWidget* tree_pair = nullptr;
  QPushButton* btn_pair_connect = nullptr;

 private:
  // The scan did not finish: no daemon loop took it, or the run ended under it.
  void scan_not_finished(const QString& status);

  PairingActions& actions_;
  Prompter& prompter_;
  const std::chrono::milliseconds scan_duration_;
};

}  // namespace talviq
