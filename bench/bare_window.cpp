// SPDX-License-Identifier: Apache-2.0
// The yardstick of start_bench: a bare Qt Widgets window with one line edit,
// built with the same Qt as tarvik-sms.  The line edit holds Chinese text,
// as tarvik-sms's controls do, so that both load the CJK font before their
// first frame; --latin leaves it empty, the older and easier yardstick.
#include <QApplication>
#include <QLineEdit>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
  const bool latin = argc > 1 && std::strcmp(argv[1], "--latin") == 0;
  QApplication app(argc, argv);
  QWidget window;
  window.resize(518, 259);
  QLineEdit edit(latin ? QString() : QStringLiteral("短信内容"), &window);
  edit.setGeometry(62, 8, 122, 22);
  window.show();
  return app.exec();
}
