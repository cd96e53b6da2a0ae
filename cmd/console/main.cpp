/*
 * Starts the console; the QApplication is built first and destroyed last.
 */
#include <QApplication>

#include "cmd/console/console.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  nimbora::console::Console console(app);
  return console.Run();
}
