/*
 * Runs the Qt console and exits with the status Run returns.
 */
#include <QApplication>

#include "internal/console/qt/window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  nimbora::console::QtConsole console(app);
  return console.Run();
}
