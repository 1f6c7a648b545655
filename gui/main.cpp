// talviq-gui: the control panel, the system's main program.
#include <QApplication>
#include <cstdlib>
#include <memory>

#include "gui/app.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("talviq");
  auto app = std::make_unique<talviq::App>();
  app->run();
  // The daemon thread does not hold the process open: a clean-up that has not finished when
  // the window has gone is cut short, and the process ends at once.
  if (app->daemon_alive()) std::_Exit(0);
  app.reset();
  return 0;
}
