// SPDX-License-Identifier: Apache-2.0
// The yardstick of start_bench: a bare Qt Widgets window with one line edit,
// built with the same Qt as tarvik-sms.
#include <QApplication>
#include <QLineEdit>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(518, 259);
  QLineEdit edit(&window);
  edit.setGeometry(62, 8, 122, 22);
  window.show();
  return app.exec();
}
