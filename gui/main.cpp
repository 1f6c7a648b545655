// talviq-gui: the control panel, the system's main program.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "gui/app.hpp"
#include "gui/fonts.hpp"
#include "talviq_version.hpp"

int main(int argc, char** argv) {
  // Answered before Qt starts, so that it works without a display (over SSH, in scripts).
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("talviq-gui %s\n", std::string(talviq::kVersion).c_str());
    return 0;
  }

  talviq::use_regular_cjk_for_bold();
  QApplication application(argc, argv);
  // The window's WM_CLASS and its Wayland app id name the launcher entry, so that the desktop
  // shows the running window under the entry's icon.
  const QString app_id = QString::fromUtf8(talviq::kApplicationId.data(),
                                           static_cast<qsizetype>(talviq::kApplicationId.size()));
  QApplication::setApplicationName(app_id);
  QApplication::setDesktopFileName(app_id);
  auto app = std::make_unique<talviq::App>();
  app->run();
  // The run's clean-up ends before the program does: every device disconnected, each within
  // its time limit, so that none is left linked.
  app.reset();
  return 0;
}
