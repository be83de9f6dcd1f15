// SPDX-License-Identifier: Apache-2.0
#include "tests/window/window_fixture.h"

#include <QPushButton>
#include <QSignalSpy>

namespace tarvik::window_test {

// Builds replies and settings, scales design coordinates and drives the main window for tests that
// run under TApplication. A test calls ShowWindow and then ClickSend, which clicks and hands over
// to WaitForSend. Error reports arrive through the hook that Catch installs and stay in reports_
// until Take or NoneLeft empties it.
std::string Reply200(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TSettings DemoSettings(const std::string& gatewayAddress) {
  TSettings settings;
  settings.GatewayAddress = gatewayAddress;
  settings.CodePage = "GBK";
  settings.UserName = "demo";
  settings.Password = "secret";
  settings.HasPassword = true;
  settings.Tel = "13800000000";
  return settings;
}

std::string BodyOf(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

QRect Scaled(const TfrmMain& frm, int left, int top, int width, int height) {
  const double s = frm.Scale();
  return QRect(qRound(left * s), qRound(top * s), qRound(width * s), qRound(height * s));
}

int Scaled(const TfrmMain& frm, int pixels) { return qRound(pixels * frm.Scale()); }

std::unique_ptr<TfrmMain> ShowWindow(const TSettings& settings) {
  auto frm = std::make_unique<TfrmMain>(settings);
  frm->show();
  frm->activateWindow();
  if (!QTest::qWaitForWindowActive(frm.get())) return nullptr;
  return frm;
}

bool WaitForSend(TfrmMain& frm, int ms) {
  if (!frm.Sending()) return true;
  // The spy is made after the Sending() check. The end is delivered by this thread's event loop,
  // so it cannot slip by in between.
  QSignalSpy finished(&frm, &TfrmMain::SendFinished);
  return finished.wait(ms) && !frm.Sending();
}

bool ClickSend(TfrmMain& frm) {
  QTest::mouseClick(frm.btnSendSms, Qt::LeftButton);
  return WaitForSend(frm);
}

void TCaughtReports::Catch() {
  TApplication* app = TApplication::Instance();
  if (app == nullptr) qFatal("the window tests run under TApplication");
  // The hook captures this, so the object must outlive any report raised while the hook is set.
  app->OnErrorReport = [this](const QString& caption, const QString& text) { reports_.append({caption, text}); };
}

QList<TCaughtReports::TReport> TCaughtReports::Take() { return std::exchange(reports_, {}); }

bool TCaughtReports::NoneLeft() {
  for (const TReport& report : reports_) qWarning("unexpected error report: %s", qPrintable(report.Text));
  return Take().isEmpty();
}

}  // namespace tarvik::window_test
