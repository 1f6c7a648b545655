// talviq-gui: the control panel, the system's main program.
#include <QApplication>
#include <memory>

#include "gui/app.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("talviq");
  auto app = std::make_unique<talviq::App>();
  app->run();
  // The run's clean-up ends before the program does: every device disconnected, each within
  // its time limit, so that none is left linked.
  app.reset();
  return 0;
}
