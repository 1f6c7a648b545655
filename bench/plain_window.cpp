// talviq-bench-plain-window: the least a Qt window with the panel's texts costs, for the
// footprint bench to set the panel against. One label with the panel's Japanese text and
// emoji, drawn with the panel's fonts, in a window of the panel's size; nothing else runs.
#include <QApplication>
#include <QLabel>
#include <QString>

#include "gui/fonts.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  talviq::use_panel_fonts();
  QLabel label(
      QString::fromUtf8("接続中の TALVIQ kelo デバイス — 🔵 Bluetooth  🔍 ペアリング  🌐 SwitchBot  📜 "
                        "ログ  🟢 接続中  🔋"));
  label.setWindowTitle(QStringLiteral("TALVIQ plain window"));
  label.setAlignment(Qt::AlignCenter);
  label.resize(880, 620);
  label.show();
  return QApplication::exec();
}
