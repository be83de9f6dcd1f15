// SPDX-License-Identifier: Apache-2.0
// The application object's texts: the title taken from the executable, the
// full stop a report gets, and the error report's modal box.
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <stdexcept>

#include "tests/window/window_fixture.h"

// Checks the application object's text handling: its two static text functions and the error box
// it builds. The table-driven slots feed one row to a static function and compare the result with
// the row's second column. The other two use the live TApplication, which the main macro creates
// before the test object. No slot installs a report hook, so a handled exception opens the real
// modal box, and the last slot has to close it itself.
class TTextTest : public QObject {
  Q_OBJECT

 private slots:
  void reportText_data();
  void reportText();
  void titleFromExecutable_data();
  void titleFromExecutable();
  void errorBox();
  void errorBoxIsShownModal();
};

// The rows fit a boundary on the last character's code: up to 0x2E ('.') the text stays as it is,
// from 0x2F on a full stop is added. So "a-" is kept, "a/" becomes "a/.", and the full-width stop,
// far above 0x2E, still gets one.
void TTextTest::reportText_data() {
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("shown");
  QTest::newRow("empty") << "" << "";
  QTest::newRow("letter") << "Read Timeout" << "Read Timeout.";
  QTest::newRow("digit") << "Socket Error # 10060" << "Socket Error # 10060.";
  QTest::newRow("full stop") << "Connection Closed Gracefully." << "Connection Closed Gracefully.";
  QTest::newRow("'!'") << "Stop!" << "Stop!";
  QTest::newRow("','") << "a," << "a,";
  QTest::newRow("')'") << "(a)" << "(a)";
  QTest::newRow("'-', 0x2D") << "a-" << "a-";
  QTest::newRow("'/', 0x2F") << "a/" << "a/.";
  QTest::newRow("':'") << "a:" << "a:.";
  QTest::newRow("'?'") << "a?" << "a?.";
  QTest::newRow("line break") << "a\r\n" << "a\r\n";
  QTest::newRow("Chinese") << "发送失败" << "发送失败.";
  QTest::newRow("full-width full stop") << "失败。" << "失败。.";
}

void TTextTest::reportText() {
  QFETCH(QString, message);
  QTEST(TApplication::ReportText(message), "shown");
}

// The folder and the last extension go, the first character keeps its case and the rest is
// lowered: "TARVIK-SMS.EXE" gives "Tarvik-sms".
void TTextTest::titleFromExecutable_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("title");
  QTest::newRow("installed program") << "/usr/bin/tarvik-sms" << "tarvik-sms";
  QTest::newRow("upper case with extension") << "/opt/Tarvik/TARVIK-SMS.EXE" << "Tarvik-sms";
  QTest::newRow("last extension only") << "tarvik.sms.bin" << "tarvik.sms";
  QTest::newRow("first character kept") << "/x/ärGER" << "ärger";
  QTest::newRow("non-ASCII upper case") << "ÄRGER" << "Ärger";
  QTest::newRow("extension only") << "/x/.hidden" << "";
}

void TTextTest::titleFromExecutable() {
  QFETCH(QString, path);
  QTEST(TApplication::TitleFromExecutable(path), "title");
}

void TTextTest::errorBox() {
  TApplication* app = TApplication::Instance();
  // The running program's file name.
  QCOMPARE(app->Title(), QStringLiteral("window_text_tests"));
  const std::unique_ptr<QMessageBox> box =
      app->CreateErrorBox(QStringLiteral("Socket Error # 11001\r\nHost not found."));
  QCOMPARE(box->icon(), QMessageBox::Critical);
  QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
  QCOMPARE(box->buttons().size(), 1);
  QCOMPARE(box->windowTitle(), app->Title());
  QCOMPARE(box->text(), QStringLiteral("Socket Error # 11001\nHost not found."));
  // A status line is the gateway's text, never markup.
  QCOMPARE(box->textFormat(), Qt::PlainText);

  const std::unique_ptr<QMessageBox> lettered = app->CreateErrorBox(QStringLiteral("HTTP/1.0 404 Not Found"));
  QCOMPARE(lettered->text(), QStringLiteral("HTTP/1.0 404 Not Found."));
}

void TTextTest::errorBoxIsShownModal() {
  // With no hook the report is the real modal box: close it from inside.
  TApplication* app = TApplication::Instance();
  QVERIFY(!app->OnErrorReport);
  QString seenTitle, seenText;
  bool seenModal = false;
  // Queued before HandleException because that call blocks in the box's own event loop, and the
  // timer fires inside it. If no box is active the lambda returns early and seenModal stays false,
  // which fails the check below.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seenModal = box->isModal();
    seenTitle = box->windowTitle();
    seenText = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  app->HandleException(std::runtime_error("Read Timeout"));

  QVERIFY(seenModal);
  QCOMPARE(seenTitle, app->Title());
  QCOMPARE(seenText, QStringLiteral("Read Timeout."));
}

TARVIK_WINDOW_TEST_MAIN(TTextTest)

#include "text_test.moc"
