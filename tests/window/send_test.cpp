// SPDX-License-Identifier: Apache-2.0
// The send command as the user meets it, against a scripted loopback
// gateway: what starts a send and where the focus goes, the form the
// gateway receives, the busy signs while the exchange waits, what the
// controls and the log show after a success, a rejection or a failure, the
// error report, cancelling and closing during a send, and the gateway
// settings at work.
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "digest/md5.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/pending_listener.h"
#include "tests/fixtures/tls_gateway.h"
#include "tests/window/window_fixture.h"

using namespace tarvik::window_test;
using tarvik::fixture::TChildProcess;
using tarvik::fixture::TClosedPort;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TLimitPeer;
using tarvik::fixture::TPendingListener;
using tarvik::fixture::TScript;

namespace {

// Whether the window closed connection 0 itself, one its gateway left open
// after the reply.
bool ClosedByWindow(const TFakeGateway& gw) {
  return gw.WaitForFinished(1, std::chrono::seconds(10)) && gw.PeerClosed(0);
}

}  // namespace

class TSendTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();

  void sendTriggers_data();
  void sendTriggers();
  void tabAfterClickedSend();
  void enterInFieldDoesNotSend_data();
  void enterInFieldDoesNotSend();

  void sentFieldsReadFromControls();
  void credentialsTheCodePageLacks();
  void busyDuringExchange_data();
  void busyDuringExchange();
  void afterSend_data();
  void afterSend();
  void retryAfterFailure();
  void cancelDuringSend_data();
  void cancelDuringSend();
  void closeDuringSendReportsNothing();
  void closeDuringSendEndsProgram();
  void successReply_data();
  void successReply();
  void gatewaySettings_data();
  void gatewaySettings();
  void clientCertificate_data();
  void clientCertificate();
  void timeLimits_data();
  void timeLimits();
  void logLines_data();
  void logLines();
  void cutShortReplyShowsWhatArrived();

 private:
  TCaughtReports reports_;
};

void TSendTest::initTestCase() { reports_.Catch(); }

void TSendTest::cleanup() {
  QVERIFY(reports_.NoneLeft());
  QVERIFY(QApplication::overrideCursor() == nullptr);
}

// ---------------------------------------------------------------- keyboard

void TSendTest::sendTriggers_data() {
  QTest::addColumn<QString>("focusIn");  // the control focused first; empty: none
  QTest::addColumn<QString>("trigger");  // "click", "alt+l", "space", "enter", "keypad enter"
  QTest::addColumn<QString>("focusAfter");

  QTest::newRow("click") << "edtUserName" << "click" << "";
  for (const char* field : {"edtUserName", "edtTel", "mmoSmsCon", "edtPassword", "mmoDisplay"})
    QTest::addRow("Alt+L in %s", field) << field << "alt+l" << field;
  QTest::newRow("Alt+L with no focus") << "" << "alt+l" << "";
  QTest::newRow("Space on the button") << "btnSendSms" << "space" << "";
  QTest::newRow("Enter on the button") << "btnSendSms" << "enter" << "";
  QTest::newRow("keypad Enter on the button") << "btnSendSms" << "keypad enter" << "";
}

void TSendTest::sendTriggers() {
  QFETCH(QString, focusIn);
  QFETCH(QString, trigger);
  QFETCH(QString, focusAfter);

  TFakeGateway gw;
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  QWidget* start = focusIn.isEmpty() ? nullptr : frm->findChild<QWidget*>(focusIn);
  if (start) {
    start->setFocus(Qt::OtherFocusReason);
  } else if (QWidget* focused = QApplication::focusWidget()) {
    focused->clearFocus();
  }
  QCOMPARE(QApplication::focusWidget(), start);

  QWidget* target = start ? start : frm.get();
  if (trigger == u"click") QVERIFY(ClickSend(*frm));
  else if (trigger == u"alt+l") QTest::keyClick(target, Qt::Key_L, Qt::AltModifier);
  else if (trigger == u"space") QTest::keyClick(target, Qt::Key_Space);
  else if (trigger == u"enter") QTest::keyClick(target, Qt::Key_Return);
  else if (trigger == u"keypad enter") QTest::keyClick(target, Qt::Key_Enter, Qt::KeypadModifier);
  QVERIFY(WaitForSend(*frm));

  QCOMPARE(gw.Connections(), std::size_t(1));
  QCOMPARE(frm->mmoDisplay->document()->findBlockByNumber(1).text(), QStringLiteral("错误代码：OK"));
  QVERIFY(frm->edtTel->text().isEmpty());
  QCOMPARE(QApplication::focusWidget(), focusAfter.isEmpty() ? nullptr : frm->findChild<QWidget*>(focusAfter));
  QVERIFY(frm->btnSendSms->isEnabled());
}

void TSendTest::tabAfterClickedSend() {
  TFakeGateway gw;
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  QVERIFY(ClickSend(*frm));
  QCOMPARE(gw.Connections(), std::size_t(1));
  QCOMPARE(QApplication::focusWidget(), nullptr);
  // Tab from nowhere enters the first control of the order.
  QTest::keyClick(frm.get(), Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), frm->edtUserName);
}

void TSendTest::enterInFieldDoesNotSend_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<int>("key");
  for (const char* field : {"edtUserName", "edtTel", "edtPassword", "mmoSmsCon", "mmoDisplay"}) {
    QTest::addRow("Return in %s", field) << field << int(Qt::Key_Return);
    QTest::addRow("Enter in %s", field) << field << int(Qt::Key_Enter);
  }
}

void TSendTest::enterInFieldDoesNotSend() {
  QFETCH(QString, field);
  QFETCH(int, key);
  TFakeGateway gw;
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  auto* control = frm->findChild<QWidget*>(field);
  control->setFocus(Qt::OtherFocusReason);
  auto* memo = qobject_cast<QPlainTextEdit*>(control);
  if (memo) memo->moveCursor(QTextCursor::End);
  const int blocks = memo ? memo->blockCount() : 0;

  QTest::keyClick(control, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);

  QCOMPARE(gw.Connections(), std::size_t(0));
  QCOMPARE(QApplication::focusWidget(), control);
  // In a memo, Enter starts a new line.
  if (memo) QCOMPARE(memo->blockCount(), blocks + 1);
}

// ---------------------------------------------------------------- sending

void TSendTest::sentFieldsReadFromControls() {
  TFakeGateway gw;
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  // Typed after start-up: each value is read when the send runs.
  frm->edtUserName->setText(QStringLiteral(" 张三 "));
  frm->edtPassword->setText(QStringLiteral(" pw "));
  frm->edtTel->setText(QStringLiteral(" 123,456 "));
  frm->mmoSmsCon->setPlainText(QStringLiteral("\n  中\u00A0x\n二\n\n"));
  QVERIFY(ClickSend(*frm));

  QCOMPARE(gw.Requests().size(), std::size_t(1));
  const std::string expected =
      "accName=%D5%C5%C8%FD"  // trimmed, in GBK
      "&accPwd=" + QString::fromStdString(Md5HexOfText(" pw ")).toUpper().toStdString() +  // untrimmed
      "&content=%E4%B8%AD%C2%A0x%0D%0A%E4%BA%8C"  // trimmed, UTF-8, CR LF, the no-break space kept
      "&aimcodes=123%2C456"
      "&dataTypestring&";
  QCOMPARE(BodyOf(gw.Requests()[0]), expected);
}

// The code page (GBK here) lacks the emoji: a "?" in its place would send
// another password's digest.  Nothing is sent, the report names the field.
void TSendTest::credentialsTheCodePageLacks() {
  TFakeGateway gw;
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  frm->edtPassword->setText(QStringLiteral("pw😀"));
  QVERIFY(ClickSend(*frm));
  QVERIFY(gw.Requests().empty());
  const auto reports = reports_.Take();
  QCOMPARE(reports.size(), 1);
  QVERIFY2(reports[0].Text.startsWith(QStringLiteral("the password holds a character that the code page GBK lacks")),
           qPrintable(reports[0].Text));
  QVERIFY(!reports[0].Text.contains(QStringLiteral("😀")));
  QCOMPARE(frm->edtTel->text(), QStringLiteral("13800000000"));
}

void TSendTest::busyDuringExchange_data() {
  QTest::addColumn<QString>("tel");
  QTest::addColumn<bool>("fails");
  QTest::newRow("success") << "13800000000" << false;
  QTest::newRow("failure") << "13800000000" << true;
  QTest::newRow("empty recipient, nothing sent") << " \t " << false;
}

void TSendTest::busyDuringExchange() {
  QFETCH(QString, tel);
  QFETCH(bool, fails);
  // The reply (or the close) comes late: the window has to live meanwhile.
  TFakeGateway gw;
  TScript slow;
  slow.Sleep(400);
  if (!fails) slow.Send(Reply200("OK"));
  gw.Enqueue(slow);
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  frm->edtTel->setText(tel);
  const bool sends = !tel.trimmed().isEmpty();

  bool timerFiredDuringSend = false;
  QTimer::singleShot(50, frm.get(), [&] { timerFiredDuringSend = frm->Sending(); });
  frm->edtTel->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  QCOMPARE(frm->Sending(), sends);

  if (sends) {
    QVERIFY(gw.WaitForConnections(1, std::chrono::seconds(10)));
    QVERIFY(!frm->btnSendSms->isEnabled());
    QVERIFY(QApplication::overrideCursor() != nullptr);
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    for (QWidget* input : {static_cast<QWidget*>(frm->edtUserName), static_cast<QWidget*>(frm->edtPassword),
                           static_cast<QWidget*>(frm->edtTel)})
      QVERIFY(qobject_cast<QLineEdit*>(input)->isReadOnly());
    QVERIFY(frm->mmoSmsCon->isReadOnly());
    QVERIFY(!frm->mmoDisplay->isReadOnly());  // the log is no input

    // Typing changes nothing; no trigger starts a second send.
    QTest::keyClicks(frm->edtTel, "99");
    QTest::keyClicks(frm->mmoSmsCon, "x");
    QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
    QTest::mouseClick(frm->btnSendSms, Qt::LeftButton);
    QTest::keyClick(frm->btnSendSms, Qt::Key_Space);
    QTest::keyClick(frm->btnSendSms, Qt::Key_Return);
    QCOMPARE(frm->edtTel->text(), tel);
    QCOMPARE(frm->mmoSmsCon->toPlainText(), QStringLiteral("短信内容\n"));
  }
  QVERIFY(WaitForSend(*frm));
  QCOMPARE(timerFiredDuringSend, sends);

  // No trigger during the send started a second one.
  QCOMPARE(gw.Connections(), std::size_t(sends ? 1 : 0));
  // Restored on every way out.
  QVERIFY(frm->btnSendSms->isEnabled());
  QVERIFY(QApplication::overrideCursor() == nullptr);
  QVERIFY(!frm->edtTel->isReadOnly());
  QVERIFY(!frm->mmoSmsCon->isReadOnly());
  QCOMPARE(frm->edtTel->text(), sends && !fails ? QString() : tel);
  if (fails) QCOMPARE(reports_.Take().size(), 1);
}

void TSendTest::afterSend_data() {
  QTest::addColumn<QByteArray>("reply");  // empty: a refusing port
  QTest::addColumn<QString>("report");    // empty: success, no report

  QTest::newRow("success") << QByteArray(Reply200("OK").c_str()) << "";
  QTest::newRow("status line ending in a letter")
      << QByteArray("HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
      << "HTTP/1.0 500 Internal Server Error.";
  QTest::newRow("status line ending in a Chinese character")
      << QByteArray("HTTP/1.0 503 服务繁忙\r\nContent-Length: 0\r\n\r\n") << "HTTP/1.0 503 服务繁忙.";
  QTest::newRow("status line ending in ')'")
      << QByteArray("HTTP/1.0 503 Busy (retry)\r\nContent-Length: 0\r\n\r\n") << "HTTP/1.0 503 Busy (retry)";
  QTest::newRow("status line ending in '?'")
      << QByteArray("HTTP/1.0 400 Bad request?\r\nContent-Length: 0\r\n\r\n") << "HTTP/1.0 400 Bad request?.";
  QTest::newRow("closed without a reply") << QByteArray("close") << "Connection Closed Gracefully.";
  QTest::newRow("connection refused") << QByteArray() << "Socket Error # 10061\r\nConnection refused.";
}

void TSendTest::afterSend() {
  QFETCH(QByteArray, reply);
  QFETCH(QString, report);

  TFakeGateway gw;
  TClosedPort closed;
  std::string address = gw.HostPort();
  if (reply.isEmpty()) address = "127.0.0.1:" + std::to_string(closed.Port());
  else if (reply == "close") gw.Enqueue(TScript());
  // A success is answered on a connection left open: the window closes it.
  else if (report.isEmpty()) gw.Enqueue(TScript().Send(reply.toStdString()).KeepOpen(10000));
  else gw.Enqueue(TScript::Reply(reply.toStdString()));

  auto frm = ShowWindow(DemoSettings(address));
  QVERIFY(frm);
  frm->mmoSmsCon->setPlainText(QStringLiteral("你好"));
  QVERIFY(ClickSend(*frm));

  QCOMPARE(frm->edtUserName->text(), QStringLiteral("demo"));
  QCOMPARE(frm->edtPassword->text(), QStringLiteral("secret"));
  if (report.isEmpty()) {
    QVERIFY(frm->edtTel->text().isEmpty());
    QVERIFY(frm->mmoSmsCon->toPlainText().isEmpty());
    QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n错误代码：OK\n"));
    QVERIFY(ClosedByWindow(gw));
  } else {
    // Kept for a retry; nothing logged; one report in the application's title.
    QCOMPARE(frm->edtTel->text(), QStringLiteral("13800000000"));
    QCOMPARE(frm->mmoSmsCon->toPlainText(), QStringLiteral("你好"));
    QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
    const auto reports = reports_.Take();
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports[0].Caption, TApplication::Instance()->Title());
    QCOMPARE(reports[0].Text, report);
  }
  // The window carries on.
  QVERIFY(frm->btnSendSms->isEnabled());
  QVERIFY(frm->isVisible());
}

void TSendTest::retryAfterFailure() {
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply("HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
  gw.Enqueue(TScript::Reply(Reply200("0")));
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);

  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  QVERIFY(WaitForSend(*frm));
  QCOMPARE(reports_.Take().size(), 1);
  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  QVERIFY(WaitForSend(*frm));

  const std::vector<std::string> requests = gw.Requests();
  QCOMPARE(requests.size(), std::size_t(2));
  QCOMPARE(BodyOf(requests[1]), BodyOf(requests[0]));
  QVERIFY(BodyOf(requests[1]).find("content=%E7%9F%AD%E4%BF%A1%E5%86%85%E5%AE%B9&") != std::string::npos);
  QVERIFY(frm->edtTel->text().isEmpty());
  QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n错误代码：0\n"));
}

void TSendTest::cancelDuringSend_data() {
  QTest::addColumn<QString>("gateway");  // "silent": reads the request, never answers; "no accept": SYN unanswered
  QTest::addColumn<QString>("report");
  QTest::newRow("request written, no reply")
      << "silent" << "Send cancelled: the gateway may already have the message.";
  QTest::newRow("connect never completes") << "no accept" << "Send cancelled: nothing was sent.";
}

void TSendTest::cancelDuringSend() {
  QFETCH(QString, gateway);
  QFETCH(QString, report);
  TFakeGateway silent;  // then answers "OK"
  silent.Enqueue(TScript().KeepOpen(30000));
  TPendingListener full(TPendingListener::TQueue::Full);
  auto frm = ShowWindow(DemoSettings(gateway == u"silent" ? silent.HostPort() : full.HostPort()));
  QVERIFY(frm);
  frm->mmoSmsCon->setPlainText(QStringLiteral("你好"));

  // Esc before any send does nothing.
  QTest::keyClick(frm->edtTel, Qt::Key_Escape);
  QVERIFY(reports_.Empty());

  int ticks = 0;
  QTimer ticker;
  connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);
  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  QVERIFY(frm->Sending());
  if (gateway == u"silent") {
    QTRY_VERIFY_WITH_TIMEOUT(!silent.Requests().empty() && BodyOf(silent.Requests()[0]).find("aimcodes=") != std::string::npos,
                             10000);
  }
  // The event loop keeps running while the exchange waits.
  QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5, 10000);
  QVERIFY(frm->Sending());

  QSignalSpy finished(frm.get(), &TfrmMain::SendFinished);
  QElapsedTimer sinceEsc;
  sinceEsc.start();
  QTest::keyClick(frm->edtTel, Qt::Key_Escape);
  // A bound that only a hang misses: the cancel itself takes milliseconds.
  QVERIFY(finished.count() == 1 || finished.wait(5000));
  QVERIFY2(sinceEsc.elapsed() < 2000, qPrintable(QString::number(sinceEsc.elapsed())));

  // Reported like a failure: the fields keep their text, nothing is logged.
  const auto reports = reports_.Take();
  QCOMPARE(reports.size(), 1);
  QCOMPARE(reports[0].Text, report);
  QCOMPARE(frm->edtTel->text(), QStringLiteral("13800000000"));
  QCOMPARE(frm->mmoSmsCon->toPlainText(), QStringLiteral("你好"));
  QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
  QVERIFY(frm->btnSendSms->isEnabled());
  QVERIFY(!frm->edtTel->isReadOnly());

  // The retry runs normally on the same client: the cancel is not left raised.
  if (gateway == u"silent") {
    QVERIFY(ClickSend(*frm));
    QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n错误代码：OK\n"));
    QCOMPARE(BodyOf(silent.Requests().at(1)), BodyOf(silent.Requests().at(0)));
  }
}

void TSendTest::closeDuringSendReportsNothing() {
  TFakeGateway gw;  // then a failure: closes without a reply
  gw.Enqueue(TScript().KeepOpen(30000));
  gw.SetDefault(TScript());
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  QVERIFY(gw.WaitForConnections(1, std::chrono::seconds(10)));
  QVERIFY(frm->close());
  QVERIFY(WaitForSend(*frm, 5000));
  QVERIFY(reports_.Empty());
  QVERIFY(frm->btnSendSms->isEnabled());

  // Shown again, the window reports its failures as before.
  frm->show();
  QVERIFY(ClickSend(*frm));
  const auto reports = reports_.Take();
  QCOMPARE(reports.size(), 1);
  QCOMPARE(reports[0].Text, QStringLiteral("Connection Closed Gracefully."));
}

void TSendTest::closeDuringSendEndsProgram() {
  // The program as a child: it starts a send to a gateway that never
  // answers and, once the gateway has the connection, closes its window.
  // It must end at once and cleanly (exit status 0: no report box holding
  // it up, no sanitizer or leak finding), not wait for the gateway.
  TFakeGateway silent(TScript().KeepOpen(30000));
  TChildProcess child({QCoreApplication::applicationFilePath().toStdString(), "--close-during-send", silent.HostPort()});
  QVERIFY(child.Started());
  const std::string sending = child.ReadUntil(1, "sending\n");
  QVERIFY2(sending.find("sending\n") != std::string::npos, sending.c_str());
  QVERIFY(silent.WaitForConnections(1, std::chrono::seconds(10)));
  child.Write("close\n");
  const std::string said = child.ReadUntil(1, "closing\n");
  QVERIFY2(said.find("closing\n") != std::string::npos, said.c_str());
  QElapsedTimer sinceClose;
  sinceClose.start();
  const int status = child.Wait();
  const qint64 took = sinceClose.elapsed();
  const TChildProcess::TResult rest = child.Communicate("");
  QVERIFY2(status == 0, rest.Err.c_str());
  QVERIFY2(took < 5000, qPrintable(QString::number(took)));
  QVERIFY(silent.Connections() >= 1);
}

void TSendTest::successReply_data() {
  QTest::addColumn<QString>("successReply");  // "-": not set
  QTest::addColumn<QByteArray>("reply");
  QTest::addColumn<bool>("cleared");
  QTest::newRow("unset: any reply clears") << "-" << QByteArray("1") << true;
  QTest::newRow("the success reply") << "0" << QByteArray("0") << true;
  QTest::newRow("the success reply, trimmed") << "0" << QByteArray(" 0\r\n") << true;
  QTest::newRow("a rejection") << "0" << QByteArray("1") << false;
  QTest::newRow("an empty reply is a rejection") << "0" << QByteArray("") << false;
  QTest::newRow("a Chinese success reply") << "成功" << QByteArray("成功") << true;
}

void TSendTest::successReply() {
  QFETCH(QString, successReply);
  QFETCH(QByteArray, reply);
  QFETCH(bool, cleared);
  TFakeGateway gw;
  gw.Enqueue(TScript().Send(Reply200(reply.toStdString())).KeepOpen(10000));
  tarvik::TSettings settings = DemoSettings(gw.HostPort());
  if (successReply != u"-") settings.SuccessReply = successReply.toStdString();
  auto frm = ShowWindow(settings);
  QVERIFY(frm);
  frm->mmoSmsCon->setPlainText(QStringLiteral("你好"));
  QVERIFY(ClickSend(*frm));

  // Logged in every case, as a reply always is; kept on a rejection.
  QCOMPARE(frm->mmoDisplay->toPlainText(),
           "mmoDisplay\n错误代码：" + QString::fromUtf8(reply).replace("\r\n", "\n") + "\n");
  QCOMPARE(frm->edtTel->text(), cleared ? QString() : QStringLiteral("13800000000"));
  QCOMPARE(frm->mmoSmsCon->toPlainText(), cleared ? QString() : QStringLiteral("你好"));
  QVERIFY(ClosedByWindow(gw));
}

// The reply limit and the CA file at work (the time limits: timeLimits).
void TSendTest::gatewaySettings_data() {
  QTest::addColumn<bool>("https");
  QTest::addColumn<bool>("caFile");
  QTest::addColumn<int>("replyBytes");  // the reply body's length
  QTest::addColumn<QString>("report");  // its start; empty: logged
  QTest::newRow("a reply at the limit") << false << false << 4096 << "";
  QTest::newRow("a reply past the limit") << false << false << 4097 << "Reply too large";
  QTest::newRow("https, the test CA as the CA file") << true << true << 2 << "";
  QTest::newRow("https, no CA file") << true << false << 2 << "TLS certificate not accepted";
}

void TSendTest::gatewaySettings() {
  QFETCH(bool, https);
  QFETCH(bool, caFile);
  QFETCH(int, replyBytes);
  QFETCH(QString, report);
  const std::string reply = Reply200(std::string(std::size_t(replyBytes), 'x'));
  std::unique_ptr<TFakeGateway> gw;
  if (https) gw = std::make_unique<tarvik::fixture::TTlsGateway>(TScript::Reply(reply));
  else gw = std::make_unique<TFakeGateway>(TScript::Reply(reply));
  tarvik::TSettings settings = DemoSettings((https ? "https://" : "") + gw->HostPort());
  settings.MaxReplyBytes = 4096;
  if (caFile) settings.CaFile = tarvik::fixture::TTlsGateway::CaFile();
  auto frm = ShowWindow(settings);
  QVERIFY(frm);
  QVERIFY(ClickSend(*frm));

  const auto reports = reports_.Take();
  if (report.isEmpty()) {
    QVERIFY2(reports.isEmpty(), qPrintable(reports.value(0).Text));
    QCOMPARE(frm->mmoDisplay->document()->findBlockByNumber(1).text(),
             QStringLiteral("错误代码：") + QString(replyBytes, u'x'));
  } else {
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0].Text.startsWith(report), qPrintable(reports[0].Text));
    QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
  }
}

// The settings' client certificate, for a gateway that requires one.
void TSendTest::clientCertificate_data() {
  QTest::addColumn<bool>("set");
  QTest::addColumn<QString>("report");  // empty: logged
  QTest::newRow("client_cert set") << true << "";
  QTest::newRow("none set") << false << "TLS handshake failed: the gateway asks for a client certificate.";
}

void TSendTest::clientCertificate() {
  QFETCH(bool, set);
  QFETCH(QString, report);
  using tarvik::fixture::TLeaf;
  tarvik::fixture::TTlsGateway gw(TScript::Reply(Reply200("0")),
                                  {TLeaf::Good, tarvik::fixture::TProtocols::Current,
                                   tarvik::fixture::TClientAuth::Require});
  tarvik::TSettings settings = DemoSettings("https://" + gw.HostPort());
  settings.CaFile = tarvik::fixture::TTlsGateway::CaFile();
  if (set) {
    settings.ClientCert = tarvik::fixture::TestPki().CertFile(TLeaf::Client);
    settings.ClientKey = tarvik::fixture::TestPki().KeyFile(TLeaf::Client);
  }
  auto frm = ShowWindow(settings);
  QVERIFY(frm);
  QVERIFY(ClickSend(*frm));
  const auto reports = reports_.Take();
  if (report.isEmpty()) {
    QVERIFY2(reports.isEmpty(), qPrintable(reports.value(0).Text));
    QCOMPARE(frm->mmoDisplay->document()->findBlockByNumber(1).text(), QStringLiteral("错误代码：0"));
    QVERIFY(gw.WaitForFinished(1, std::chrono::seconds(5)));
    QCOMPARE(gw.Facts(0).ClientName, std::string("tarvik-sms test client"));
  } else {
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports[0].Text, report);
    QVERIFY(gw.WaitForFinished(1, std::chrono::seconds(5)));
    QCOMPARE(gw.Requests().at(0), std::string());
  }
}

void TSendTest::timeLimits_data() {
  QTest::addColumn<QString>("gateway");  // as in cancelDuringSend
  QTest::addColumn<double>("connectTimeout");
  QTest::addColumn<double>("maxTime");
  QTest::addColumn<QString>("report");
  QTest::newRow("connect_timeout, SYN unanswered")
      << "no accept" << 0.3 << 0.0 << "Socket Error # 10060\r\nConnection timed out.";
  QTest::newRow("max_time, SYN unanswered") << "no accept" << 0.0 << 0.3 << "Socket Error # 10060\r\nConnection timed out.";
  QTest::newRow("max_time, no reply") << "silent" << 0.0 << 0.3 << "Read Timeout.";
  QTest::newRow("connect_timeout does not bound the reply") << "silent" << 0.2 << 0.6 << "Read Timeout.";
}

void TSendTest::timeLimits() {
  QFETCH(QString, gateway);
  QFETCH(double, connectTimeout);
  QFETCH(double, maxTime);
  QFETCH(QString, report);
  const auto peer = gateway == u"silent" ? std::make_unique<TLimitPeer>(TScript().KeepOpen(30000))
                                         : std::make_unique<TLimitPeer>(TPendingListener::TQueue::Full);
  tarvik::TSettings settings = DemoSettings(peer->HostPort());
  settings.ConnectTimeout = connectTimeout;
  settings.MaxTime = maxTime;
  auto frm = ShowWindow(settings);
  QVERIFY(frm);
  QElapsedTimer took;
  took.start();
  QVERIFY(ClickSend(*frm));
  // Ended by the limit that applies, not by another one or by the gateway.
  QVERIFY2(took.elapsed() >= qint64(1000 * (maxTime > 0 ? maxTime : connectTimeout)) - 50,
           qPrintable(QString::number(took.elapsed())));
  const auto reports = reports_.Take();
  QCOMPARE(reports.size(), 1);
  QCOMPARE(reports[0].Text, report);
  QCOMPARE(frm->edtTel->text(), QStringLiteral("13800000000"));
  QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
}

void TSendTest::logLines_data() {
  QTest::addColumn<QString>("before");
  QTest::addColumn<QList<QByteArray>>("replies");
  QTest::addColumn<QString>("after");

  using L = QList<QByteArray>;
  QTest::newRow("first line under the start text")
      << "mmoDisplay\n" << L{"OK"} << "mmoDisplay\n错误代码：OK\n";
  QTest::newRow("one line per send") << "mmoDisplay\n" << L{"A", "B"} << "mmoDisplay\n错误代码：A\n错误代码：B\n";
  QTest::newRow("log not ending in a line break")
      << "typed" << L{"A", "B"} << "typed\n错误代码：A\n错误代码：B";
  QTest::newRow("empty log") << "" << L{"OK"} << "错误代码：OK\n";
  QTest::newRow("reply of several lines") << "mmoDisplay\n" << L{"a\r\nb\rc\nd"} << "mmoDisplay\n错误代码：a\nb\nc\nd\n";
  QTest::newRow("reply holding a NUL") << "mmoDisplay\n" << L{QByteArray("ab\0cd", 5)} << "mmoDisplay\n错误代码：ab\n";
  QTest::newRow("empty reply") << "mmoDisplay\n" << L{""} << "mmoDisplay\n错误代码：\n";
  QTest::newRow("Chinese reply") << "mmoDisplay\n" << L{"发送成功"} << "mmoDisplay\n错误代码：发送成功\n";
}

void TSendTest::logLines() {
  QFETCH(QString, before);
  QFETCH(QList<QByteArray>, replies);

  TFakeGateway gw;
  for (const QByteArray& reply : replies) gw.Enqueue(TScript::Reply(Reply200(reply.toStdString())));
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  frm->mmoDisplay->setPlainText(before);
  // The user's caret in the log stays where it is.
  QTextCursor caret = frm->mmoDisplay->textCursor();
  caret.setPosition(0);
  frm->mmoDisplay->setTextCursor(caret);

  for (qsizetype i = 0; i < replies.size(); ++i) {
    frm->edtTel->setText(QStringLiteral("1"));
    frm->mmoSmsCon->setPlainText(QStringLiteral("m"));
    QVERIFY(ClickSend(*frm));
  }
  QCOMPARE(gw.Connections(), std::size_t(replies.size()));
  QTEST(frm->mmoDisplay->toPlainText(), "after");
  if (!before.isEmpty()) QCOMPARE(frm->mmoDisplay->textCursor().position(), 0);
}

// The window takes what arrived for the reply, as it always has: a body
// short of its Content-Length, and one that ends at a chunk size that is
// not hexadecimal, each show as a reply and clear the fields.
void TSendTest::cutShortReplyShowsWhatArrived() {
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0"));
  gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n1\r\nzz\r\n\r\n"));
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  for (int i = 0; i < 2; ++i) {
    frm->edtTel->setText(QStringLiteral("1"));
    frm->mmoSmsCon->setPlainText(QStringLiteral("m"));
    QVERIFY(ClickSend(*frm));
    QCOMPARE(frm->edtTel->text(), QString());
  }
  QCOMPARE(reports_.Take().size(), 0);
  QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n错误代码：0\n错误代码：1\n"));
}

namespace {

// The child of closeDuringSendEndsProgram, run as the program's start-up
// runs: the window and a send to `address`; says "sending" once the
// exchange is under way, and closes the window when a line (or the end)
// arrives on its standard input.
int CloseDuringSend(TApplication& app, const std::string& address) {
  auto frmMain = std::make_unique<TfrmMain>(DemoSettings(address));
  frmMain->show();
  QTimer::singleShot(0, frmMain.get(), [&] {
    frmMain->btnSendSms->click();
    if (!frmMain->Sending()) std::_Exit(3);
    std::fputs("sending\n", stdout);
    std::fflush(stdout);
  });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, frmMain.get(), [&] {
    input.setEnabled(false);
    if (!frmMain->Sending()) std::_Exit(3);
    std::fputs("closing\n", stdout);
    std::fflush(stdout);
    frmMain->close();
  });
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  TApplication app(argc, argv);
  if (argc == 3 && std::string_view(argv[1]) == "--close-during-send") return CloseDuringSend(app, argv[2]);
  TSendTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "send_test.moc"
