// SPDX-License-Identifier: Apache-2.0
// What the window tests share: demo settings, the window shown and active,
// a send awaited through the window's own signal, and the application's
// error report caught instead of shown as a modal box.
#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QtTest>

#include <memory>
#include <string>

#include "app/application.h"
#include "app/main_window.h"
#include "send/settings.h"

namespace tarvik::window_test {

inline const QString kCaption = QStringLiteral("TarvikHTTP通讯协议_demo");

// A whole 200 reply with `body`.
std::string Reply200(const std::string& body);
// An account, a recipient and the GBK code page, posting to `gatewayAddress`.
TSettings DemoSettings(const std::string& gatewayAddress);
// The request body: everything after the head's empty line.
std::string BodyOf(const std::string& request);

// A design rectangle or length at the window's scale.
QRect Scaled(const TfrmMain& frm, int left, int top, int width, int height);
int Scaled(const TfrmMain& frm, int pixels);

// The window, shown and active; nullptr when it never became active.
std::unique_ptr<TfrmMain> ShowWindow(const TSettings& settings);
// Waits until the running send (if any) has ended; false on a time-out.
// The exchange runs off the window's thread: its end comes through the
// event loop as SendFinished.
bool WaitForSend(TfrmMain& frm, int ms = 20000);
// Clicks the button as the user does and waits for the send to end.
bool ClickSend(TfrmMain& frm);

// The application's error reports, caught from initTestCase() on.  A test
// takes the ones it expects; cleanup() fails on any left over, so that no
// failure is reported that a test did not expect.
class TCaughtReports {
 public:
  struct TReport {
    QString Caption;
    QString Text;
  };

  void Catch();
  // The reports so far, forgotten.
  QList<TReport> Take();
  bool Empty() const { return reports_.isEmpty(); }
  // Warns of each report left and forgets them: true when there was none.
  bool NoneLeft();

 private:
  QList<TReport> reports_;
};

}  // namespace tarvik::window_test

// The test program's main: the program's own application object, then the
// test class's slots.
#define TARVIK_WINDOW_TEST_MAIN(TestClass)   \
  int main(int argc, char** argv) {          \
    TApplication app(argc, argv);            \
    TestClass test;                          \
    return QTest::qExec(&test, argc, argv);  \
  }
