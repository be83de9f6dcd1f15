// SPDX-License-Identifier: Apache-2.0
// The window against a scripted loopback gateway, on the offscreen platform:
// start values, layout, keyboard, the send command's effects on the
// controls, and the error report.
#include <QAccessible>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QElapsedTimer>
#include <QTimer>
#include <QSignalSpy>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/main_window.h"
#include "gateway/errors.h"
#include "digest/md5.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/pending_listener.h"
#include "tests/fixtures/tls_gateway.h"

using tarvik::fixture::TChildProcess;
using tarvik::fixture::TClosedPort;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TPendingListener;
using tarvik::fixture::TScript;

namespace {

// Runs the main window against scripted local gateways and checks both what the user sees and what
// reaches the gateway. The sending slots script a gateway, pass its address through DemoSettings,
// show the window, trigger a send, wait for SendFinished and then inspect controls, recorded
// requests and reports_. The hook set in initTestCase fills reports_, init empties it and cleanup
// fails if anything is left, so a test that expects a report must clear the list itself. main also
// serves as the child program for the test that closes the window during a send.
const QString kCaption = QStringLiteral("TarvikHTTP通讯协议_demo");

// The length is counted in bytes, not characters: the UTF-8 body 成功 gives Content-Length: 6. A NUL
// inside the body is counted and sent like any other byte.
std::string Reply200(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The address is stored as given, so a test can pass an unusable one and leave the refusal to the
// TfrmMain constructor. The code page is fixed to GBK so that the expected bytes do not depend on
// the locale of the machine.
tarvik::TSettings DemoSettings(const std::string& gatewayAddress) {
  tarvik::TSettings settings;
  settings.GatewayAddress = gatewayAddress;
  settings.CodePage = "GBK";
  settings.UserName = "demo";
  settings.Password = "secret";
  settings.HasPassword = true;
  settings.Tel = "13800000000";
  return settings;
}

// The request body: everything after the head's empty line.
std::string BodyOf(const std::string& request) {
  // The 4 skips the two CR LF pairs that end the head. While the head is still incomplete the
  // result is an empty string, which lets cancelDuringSend poll a request that is still arriving.
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// Position and size are rounded separately. At a scale of 1.25, left 62 and width 122 become 78
// and 153, so the right edge lies at 231, where the design edge 184 rounded once would give 230.
// Expected rectangles must therefore be built from left and width, not from edges.
QRect Scaled(const TfrmMain& frm, int left, int top, int width, int height) {
  const double s = frm.Scale();
  return QRect(qRound(left * s), qRound(top * s), qRound(width * s), qRound(height * s));
}

int Scaled(const TfrmMain& frm, int pixels) { return qRound(pixels * frm.Scale()); }

}  // namespace

// Qt Test calls the private slots in declaration order, initTestCase once at the start, and init
// and cleanup around each row of a data-driven slot. A report left over is therefore charged to
// the row that caused it. A slot whose name ends in _data fills the table for the slot of the same
// name without that ending.
class TWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void startValues_data();
  void startValues();
  void startOptions_data();
  void startOptions();
  void startRefusesUnusableSettings();
  void programCommandLine_data();
  void programCommandLine();

  void designGeometry_data();
  void designGeometry();
  void windowSettings();
  void textsFit_data();
  void textsFit();
  void resizeKeepsBottomStrip_data();
  void resizeKeepsBottomStrip();
  void darkPalette();
  void accessibleNames();

  void focusOrder();
  void sendTriggers_data();
  void sendTriggers();
  void tabAfterClickedSend();
  void enterInFieldDoesNotSend_data();
  void enterInFieldDoesNotSend();

  void sentFieldsReadFromControls();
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
  void gatewaySettings();
  void timeLimits_data();
  void timeLimits();
  void logLines_data();
  void logLines();

  void reportText_data();
  void reportText();
  void titleFromExecutable_data();
  void titleFromExecutable();
  void errorBox();
  void errorBoxIsShownModal();

 private:
  // The caller owns the window; it is destroyed when the test's pointer goes out of scope, also
  // when a failed check returns early.
  std::unique_ptr<TfrmMain> ShowWindow(const tarvik::TSettings& settings);
  // Clicks the button and waits for the send to end.
  static void ClickSend(TfrmMain& frm) {
    QTest::mouseClick(frm.btnSendSms, Qt::LeftButton);
    // QVERIFY returns from ClickSend only. A send that does not end in time is recorded as a
    // failure, but the calling test goes on to its next line.
    QVERIFY(WaitForSend(frm));
  }
  // The exchange runs on a worker: its end arrives through the event loop.
  static bool WaitForSend(TfrmMain& frm, int ms = 20000) {
    // With no send running this returns true at once, so it may also follow a trigger that sent
    // nothing. The spy can be made after the check because the end is delivered by this thread's
    // event loop, which does not turn in between. The last Sending() check also asks that the
    // window has left its busy state.
    if (!frm.Sending()) return true;
    QSignalSpy finished(&frm, &TfrmMain::SendFinished);
    return finished.wait(ms) && !frm.Sending();
  }

  // Borrowed, not owned: main creates the application before the test object, so it outlives this
  // pointer.
  TApplication* app_ = nullptr;
  // Serves as XDG_CONFIG_HOME for the run and is removed together with the test object.
  QTemporaryDir configHome_;
  struct TReport {
    QString Caption;
    QString Text;
  };
  // Reports in the order they came in, with the text as the hook received it.
  QList<TReport> reports_;
};

// Sets up what the whole run shares: the application pointer, an empty configuration folder and
// the report hook. The hook captures this and stays in place for the run, except while
// errorBoxIsShownModal takes it out and puts it back.
void TWindowTest::initTestCase() {
  app_ = TApplication::Instance();
  QVERIFY(app_ != nullptr);
  QVERIFY(configHome_.isValid());
  // No default settings file unless a test writes one.
  qputenv("XDG_CONFIG_HOME", configHome_.path().toLocal8Bit());
  app_->OnErrorReport = [this](const QString& caption, const QString& text) {
    reports_.append({caption, text});
  };
}

// A test that failed halfway may leave reports behind; clearing here keeps them from counting
// against the next row.
void TWindowTest::init() { reports_.clear(); }

void TWindowTest::cleanup() {
  // No failure goes unreported, and none is reported that a test did not expect.
  for (const TReport& report : reports_) qWarning("unexpected error report: %s", qPrintable(report.Text));
  // The warnings above come first because QVERIFY returns at a failure, and their texts tell which
  // report was not expected.
  QVERIFY(reports_.isEmpty());
  // The override cursor belongs to the whole application, so one left set by a send would carry
  // over into the tests that follow.
  QVERIFY(QApplication::overrideCursor() == nullptr);
}

std::unique_ptr<TfrmMain> TWindowTest::ShowWindow(const tarvik::TSettings& settings) {
  auto frm = std::make_unique<TfrmMain>(settings);
  frm->show();
  frm->activateWindow();
  // Focus checks rely on QApplication::focusWidget(), which is null while none of the program's
  // windows is active. A window that stays inactive is therefore given back as nullptr, and the
  // callers test for it with QVERIFY before using it.
  if (!QTest::qWaitForWindowActive(frm.get())) return nullptr;
  return frm;
}

// ---------------------------------------------------------------- start-up

void TWindowTest::startValues_data() {
  QTest::addColumn<QString>("file");  // settings file content; empty: no file
  QTest::addColumn<QStringList>("args");  // "@" stands for the file's path
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("tel");
  QTest::addColumn<QString>("endpoint");

  // The password is quoted in the file because its outer blanks have to survive: the rows that
  // read this file expect " s p " with both of them.
  const QString file = QStringLiteral(
      "[gateway]\naddress = gw.example:8081\n[start]\nuser = 演示\npassword = \" s p \"\ntel = 13800000000\n");
  QTest::newRow("nothing configured") << QString() << QStringList{} << "" << ""
                                      << "" << "http://127.0.0.1:8080/sdk/send";
  QTest::newRow("default file") << file << QStringList{} << "演示" << " s p "
                                << "13800000000" << "http://gw.example:8081/sdk/send";
  QTest::newRow("--config file") << file << QStringList{"--config", "@"} << "演示" << " s p "
                                 << "13800000000" << "http://gw.example:8081/sdk/send";
  QTest::newRow("options over the file")
      << file << QStringList{"--config", "@", "--user", "u2", "--tel", "139,137", "--gateway", "10.0.0.1"}
      << "u2" << " s p " << "139,137" << "http://10.0.0.1/sdk/send";
  QTest::newRow("options alone") << QString() << QStringList{"--user", "u3", "--tel", "1", "--gateway", "h:9"}
                                 << "u3" << "" << "1" << "http://h:9/sdk/send";
}

// Gives each row a configuration folder of its own, writes the settings file there if the row has
// one, reads the start options and builds a window from them. This checks the whole way from file
// and command line to the controls.
void TWindowTest::startValues() {
  QFETCH(QString, file);
  QFETCH(QStringList, args);

  QTemporaryDir home;
  QVERIFY(home.isValid());
  const QByteArray savedHome = qgetenv("XDG_CONFIG_HOME");
  // Must be set before ReadStartOptions runs, since the "default file" row names no file and is
  // found through this folder alone.
  qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
  const QString path = home.filePath(QStringLiteral("tarvik-sms/tarvik-sms.conf"));
  if (!file.isEmpty()) {
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("tarvik-sms"))));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file.toUtf8());
    out.close();
    QVERIFY(out.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
  }
  // The rows cannot hold the real path, because the folder is created only now, once for each row.
  // Every argument that is exactly "@" is replaced by it.
  for (QString& arg : args)
    if (arg == u"@") arg = path;
  // ReadStartOptions takes the list in the form of argv, with the program's name in front.
  args.prepend(QStringLiteral("tarvik-sms"));

  const TStartOptions options = ReadStartOptions(args);
  // Put back before the next check: a failing QCOMPARE returns from the slot, and the variable
  // would then name a folder that is removed together with home.
  qputenv("XDG_CONFIG_HOME", savedHome);
  QCOMPARE(options.Action, TStartOptions::TAction::Run);

  TfrmMain frm(options.Settings);
  QTEST(frm.edtUserName->text(), "user");
  QTEST(frm.edtPassword->text(), "password");
  QTEST(frm.edtTel->text(), "tel");
  QTEST(QString::fromStdString(frm.Endpoint()), "endpoint");
  // Both memos start with a fixed text that ends in a line break. Later tests count on it, such as
  // the log checks that expect new lines right below "mmoDisplay".
  QCOMPARE(frm.mmoSmsCon->toPlainText(), QStringLiteral("短信内容\n"));
  QCOMPARE(frm.mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
}

void TWindowTest::startOptions_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QString>("outcome");  // "usage", "settings", or the first showing's state

  QTest::newRow("plain") << QStringList{} << "normal";
  QTest::newRow("--maximized") << QStringList{"--maximized"} << "maximized";
  QTest::newRow("--minimized") << QStringList{"--minimized"} << "minimized";
  // The two window states exclude each other, so giving both is a usage error and the later one
  // does not win.
  QTest::newRow("both states") << QStringList{"--maximized", "--minimized"} << "usage";
  QTest::newRow("no password option") << QStringList{"--password", "x"} << "usage";
  QTest::newRow("unknown option") << QStringList{"--bogus"} << "usage";
  QTest::newRow("stray argument") << QStringList{"extra"} << "usage";
  QTest::newRow("--config without value") << QStringList{"--config"} << "usage";
  // The option itself is well formed here. The file cannot be read, which has to come out as a
  // different kind of error from a wrong command line.
  QTest::newRow("--config file missing") << QStringList{"--config", "/nonexistent/tarvik.conf"} << "settings";
}

void TWindowTest::startOptions() {
  QFETCH(QStringList, args);
  QFETCH(QString, outcome);
  args.prepend(QStringLiteral("tarvik-sms"));

  QString got;
  // Reduces every way out to one word that can be compared with the row. Handlers are tried in
  // order, so the usage handler has to stand first: a usage error then counts as "usage" even if
  // its class is also a std::runtime_error.
  try {
    const TStartOptions options = ReadStartOptions(args);
    got = options.FirstShow == Qt::WindowMaximized   ? "maximized"
          : options.FirstShow == Qt::WindowMinimized ? "minimized"
                                                     : "normal";
  } catch (const tarvik::EUsageError&) {
    got = "usage";
  } catch (const std::runtime_error&) {
    got = "settings";
  }
  QCOMPARE(got, outcome);
}

// Unusable settings must stop the constructor, so the user learns of them at start-up and not at
// the first send. A bad code page and a bad address throw std::invalid_argument, while an unusable
// CA file throws ETlsError.
void TWindowTest::startRefusesUnusableSettings() {
  tarvik::TSettings badCodePage = DemoSettings("127.0.0.1:8080");
  badCodePage.CodePage = "NO-SUCH-CHARSET";
  QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TfrmMain{badCodePage});

  tarvik::TSettings badAddress = DemoSettings("127.0.0.1:notaport");
  QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TfrmMain{badAddress});

  tarvik::TSettings badCaFile = DemoSettings("https://127.0.0.1:8443");
  badCaFile.CaFile = "/tmp";  // a folder
  QVERIFY_THROWS_EXCEPTION(tarvik::ETlsError, TfrmMain{badCaFile});

  // An empty code page is the locale's.
  tarvik::TSettings locale = DemoSettings("127.0.0.1:8080");
  // Clearing the name selects the fallback, so the window has to come up with the charset that
  // TCodePage reports for the locale.
  locale.CodePage.clear();
  TfrmMain frm(locale);
  QCOMPARE(frm.CodePage().Name(), tarvik::TCodePage::LocaleCharset());
}

// The rows fix the exit codes: 0 when the option was answered, 2 for a wrong command line and 1
// when the program was called correctly but cannot start.
void TWindowTest::programCommandLine_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<bool>("display");  // false: no display and no platform asked for
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("stdoutStart");
  QTest::addColumn<QString>("stderrHas");

  const QString version = QStringLiteral("tarvik-sms " TARVIK_VERSION "\n");
  QTest::newRow("--version") << QStringList{"--version"} << true << 0 << version << "";
  QTest::newRow("--help") << QStringList{"--help"} << true << 0 << "Usage: " << "";
  // Qt's own options are taken out before ours are parsed.
  QTest::newRow("Qt option first") << QStringList{"-platform", "offscreen", "--version"} << true << 0
                                   << version << "";
  QTest::newRow("no password option") << QStringList{"--password", "x"} << true << 2 << "" << "password";
  QTest::newRow("unknown option") << QStringList{"--bogus"} << true << 2 << "" << "bogus";
  // Options are answered before a display is needed; only the window needs one.
  QTest::newRow("unknown option, no display") << QStringList{"--bogus"} << false << 2 << "" << "bogus";
  QTest::newRow("--version, no display") << QStringList{"--version"} << false << 0 << version << "";
  QTest::newRow("start, no display") << QStringList{"--gateway", "127.0.0.1:9"} << false << 1 << ""
                                     << "no display";
  // Two things are wrong in this row, the settings file and the display. The message has to name
  // the file, which means the settings are read before a display is asked for.
  QTest::newRow("unusable settings, no display")
      << QStringList{"--config", "/nonexistent/tarvik-sms.conf"} << false << 1 << "" << "/nonexistent/tarvik-sms.conf";
}

// Starts the built program as a separate process, because exit code, output streams and the start
// without a display cannot be observed from inside this one.
void TWindowTest::programCommandLine() {
  QFETCH(QStringList, args);
  QFETCH(bool, display);
  QFETCH(int, exitCode);
  QFETCH(QString, stdoutStart);
  QFETCH(QString, stderrHas);

  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The child would otherwise inherit the platform and display this test itself runs under, and
  // the rows without a display would find one.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(QString::fromLatin1(name));
  if (display) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(TARVIK_SMS_PROGRAM), args);
  if (!program.waitForFinished(60000)) program.kill();
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  const QString err = QString::fromUtf8(program.readAllStandardError());
  // The child's error output is passed as the failure message, since the exit code alone would not
  // tell what went wrong.
  QVERIFY2(program.exitCode() == exitCode, qPrintable(err));
  const QString out = QString::fromUtf8(program.readAllStandardOutput());
  // An empty expectation leaves its stream unchecked: here through the explicit test, and for the
  // error output below because every string contains the empty one.
  QVERIFY2(stdoutStart.isEmpty() || out.startsWith(stdoutStart), qPrintable(out));
  QVERIFY2(err.contains(stderrHas), qPrintable(err));
}

// ------------------------------------------------------------------ layout

void TWindowTest::designGeometry_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("parentName");
  QTest::addColumn<QRect>("design");

  // Each rectangle is relative to the named parent, so the button at (17, 32) in Panel1 lies at
  // (17, 199) in the window. The panel ends at 167 + 73 = 240, where the status bar begins, and
  // that one ends at 259, the window's height. The log reaches 184 + 57 = 241 and so covers one
  // pixel row of the status bar on purpose.
  QTest::newRow("Label1") << "Label1" << "frmMain" << QRect(5, 12, 48, 13);
  QTest::newRow("Label2") << "Label2" << "frmMain" << QRect(17, 43, 36, 13);
  QTest::newRow("edtUserName") << "edtUserName" << "frmMain" << QRect(62, 8, 122, 22);
  QTest::newRow("edtPassword") << "edtPassword" << "frmMain" << QRect(62, 39, 121, 21);
  QTest::newRow("edtTel") << "edtTel" << "frmMain" << QRect(190, 8, 156, 21);
  QTest::newRow("mmoSmsCon") << "mmoSmsCon" << "frmMain" << QRect(194, 33, 150, 125);
  QTest::newRow("Panel1") << "Panel1" << "frmMain" << QRect(0, 167, 518, 73);
  QTest::newRow("btnSendSms") << "btnSendSms" << "Panel1" << QRect(17, 32, 104, 25);
  QTest::newRow("statDisplay") << "statDisplay" << "frmMain" << QRect(0, 240, 518, 19);
  QTest::newRow("mmoDisplay") << "mmoDisplay" << "frmMain" << QRect(152, 184, 353, 57);
}

// The window is not shown here, so size, parents and positions must be final when the constructor
// returns. Controls are found by object name, which makes these names part of what the test fixes.
void TWindowTest::designGeometry() {
  QFETCH(QString, name);
  QFETCH(QString, parentName);
  QFETCH(QRect, design);

  TfrmMain frm(DemoSettings("127.0.0.1:8080"));
  QCOMPARE(frm.size(), Scaled(frm, 0, 0, 518, 259).size());
  const auto* control = frm.findChild<QWidget*>(name);
  QVERIFY(control != nullptr);
  QCOMPARE(control->parentWidget()->objectName(), parentName);
  QCOMPARE(control->geometry(), Scaled(frm, design.x(), design.y(), design.width(), design.height()));
}

void TWindowTest::windowSettings() {
  TfrmMain frm(DemoSettings("127.0.0.1:8080"));
  QCOMPARE(frm.windowTitle(), kCaption);

  // Title bar with system menu, minimise and close, but no maximise; no
  // minimum size.
  const Qt::WindowFlags flags = frm.windowFlags();
  // With this hint set, Qt draws only the title bar parts that are asked for one by one. That is
  // what makes it possible to leave out the maximise button alone.
  QVERIFY(flags & Qt::CustomizeWindowHint);
  for (Qt::WindowType hint : {Qt::WindowTitleHint, Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint,
                              Qt::WindowCloseButtonHint})
    QVERIFY(flags & hint);
  QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
  QCOMPARE(frm.minimumSize(), QSize(0, 0));
  // The program's icon, in the sizes a window manager draws.
  const QIcon icon = frm.windowIcon();
  const QList<QSize> iconSizes = icon.availableSizes();
  for (int size : {16, 32, 48, 64}) {
    QVERIFY(iconSizes.contains(QSize(size, size)));
    QCOMPARE(icon.pixmap(QSize(size, size)).size(), QSize(size, size));
  }
  // The list above does not ask for this size. QIcon scales a larger image down when needed but
  // does not enlarge a smaller one, so a result of full size shows that a larger image was there
  // to use.
  QCOMPARE(icon.pixmap(QSize(24, 24)).size(), QSize(24, 24));
  QVERIFY(!icon.pixmap(QSize(32, 32)).toImage().isNull());

  // The password shows a "*" for each character.
  QCOMPARE(frm.edtPassword->echoMode(), QLineEdit::Password);
  // The password "secret" from DemoSettings has six characters, hence six marks. QLineEdit takes
  // the mark itself from a hint of the style, so another style could show a different one.
  QCOMPARE(frm.edtPassword->displayText(), QStringLiteral("******"));

  // Memo settings.
  QCOMPARE(frm.mmoSmsCon->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  QCOMPARE(frm.mmoSmsCon->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  QVERIFY(frm.mmoSmsCon->tabChangesFocus());
  QCOMPARE(frm.mmoDisplay->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(frm.mmoDisplay->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(frm.mmoDisplay->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  QVERIFY(!frm.mmoDisplay->isReadOnly());

  // The two Arial controls, in black.
  for (QWidget* w : {static_cast<QWidget*>(frm.edtUserName), static_cast<QWidget*>(frm.mmoSmsCon)}) {
    QCOMPARE(w->font().family(), QStringLiteral("Arial"));
    // The font must fit 14 design pixels at the window's scale. A font size given in points could
    // exceed that on a screen with other font settings.
    QVERIFY(QFontMetrics(w->font()).height() <= Scaled(frm, 14));
    // Black is what the normal palette gives. darkPalette expects the scheme's own text colour in
    // these same two controls, so black must not be fixed in the window.
    QCOMPARE(w->palette().color(QPalette::Text), QColor(Qt::black));
  }

  // The button is neither default nor auto-default; the status bar has its
  // one empty panel, 50 wide, and a size grip.
  QVERIFY(!frm.btnSendSms->isDefault());
  QVERIFY(!frm.btnSendSms->autoDefault());
  QCOMPARE(frm.btnSendSms->text(), QStringLiteral("发送短信[&L]"));
  const auto* statPanel = frm.statDisplay->findChild<QLabel*>(QStringLiteral("statDisplayPanel"));
  QVERIFY(statPanel != nullptr);
  QVERIFY(statPanel->text().isEmpty());
  QCOMPARE(statPanel->width(), Scaled(frm, 50));
  QVERIFY(frm.statDisplay->isSizeGripEnabled());

  frm.show();
  QVERIFY(QTest::qWaitForWindowExposed(&frm));
  // A child counts as visible only once its window is shown, so this check has to follow the wait
  // for exposure.
  QCOMPARE(frm.statDisplay->findChild<QSizeGrip*>()->isVisible(), true);
  // Checked a second time because showing the window lays out the status bar, which could stretch
  // or shrink the panel.
  QCOMPARE(statPanel->width(), Scaled(frm, 50));

  // The log lies in front of the panel's right part and over the status
  // bar's top pixel.
  const QPoint overPanel(Scaled(frm, 300), Scaled(frm, 200));
  // In design pixels, row 240 is the status bar's first and the log's last (184 + 57 - 1). Both
  // rectangles contain the point, so only the stacking order decides which control childAt finds
  // there.
  const QPoint overStatus(Scaled(frm, 300), Scaled(frm, 240));
  QVERIFY(frm.Panel1->geometry().contains(overPanel));
  QVERIFY(frm.statDisplay->geometry().contains(overStatus));
  for (const QPoint& p : {overPanel, overStatus}) {
    // childAt returns the innermost child at the point. For a memo that is normally its viewport
    // and not the memo itself, hence the second half of the check.
    QWidget* top = frm.childAt(p);
    QVERIFY(top == frm.mmoDisplay || frm.mmoDisplay->isAncestorOf(top));
  }
}

void TWindowTest::textsFit_data() {
  QTest::addColumn<QString>("name");
  for (const char* name : {"Label1", "Label2", "btnSendSms", "edtUserName", "edtPassword", "edtTel"})
    QTest::newRow(name) << name;
}

// Measures with the fonts actually in use. An edit scrolls its text sideways, so only the height
// has to fit; a label or button would cut its caption off, so its width counts as well.
void TWindowTest::textsFit() {
  QFETCH(QString, name);
  TfrmMain frm(DemoSettings("127.0.0.1:8080"));
  const auto* control = frm.findChild<QWidget*>(name);
  QVERIFY(control != nullptr);
  const int textHeight = QFontMetrics(control->font()).height();
  if (qobject_cast<const QLineEdit*>(control)) {
    // The rectangle the edit draws its line of text in, as QLineEdit finds it.
    QStyleOptionFrame option;
    option.initFrom(control);
    option.rect = control->rect();
    // initFrom does not fill in the frame width. The style takes it off the rectangle it returns,
    // so without this value the text area would come out larger than the one really drawn in.
    option.lineWidth = control->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, control);
    const QRect text = control->style()->subElementRect(QStyle::SE_LineEditContents, &option, control);
    QVERIFY2(textHeight <= text.height(), qPrintable(QStringLiteral("%1 > %2").arg(textHeight).arg(text.height())));
  } else {
    // What the style asks for to show the text unclipped.
    const int needed = control->sizeHint().width();
    QVERIFY2(needed <= control->width(), qPrintable(QStringLiteral("%1 > %2").arg(needed).arg(control->width())));
    QVERIFY(textHeight <= control->height());
  }
}

void TWindowTest::resizeKeepsBottomStrip_data() {
  QTest::addColumn<QSize>("size");
  QTest::newRow("smaller") << QSize(300, 150);
  QTest::newRow("larger") << QSize(900, 600);
  QTest::newRow("tiny, below any content") << QSize(20, 10);
}

void TWindowTest::resizeKeepsBottomStrip() {
  QFETCH(QSize, size);
  auto frm = ShowWindow(DemoSettings("127.0.0.1:8080"));
  QVERIFY(frm);
  const QRect userName = frm->edtUserName->geometry();
  const QRect log = frm->mmoDisplay->geometry();
  const QRect button = frm->btnSendSms->geometry();

  frm->resize(size);
  // A window system may apply the new size through the event loop, so the comparison is repeated
  // until it holds or times out.
  QTRY_COMPARE(frm->size(), size);

  const int statusHeight = Scaled(*frm, 19);
  const int panelHeight = Scaled(*frm, 73);
  // The strip keeps its heights and may run off the top. At scale 1 the 20 x 10 window puts the
  // status bar at y = 10 - 19 = -9 and the panel at -9 - 73 = -82; neither is squeezed to fit.
  QCOMPARE(frm->statDisplay->geometry(), QRect(0, size.height() - statusHeight, size.width(), statusHeight));
  QCOMPARE(frm->Panel1->geometry(),
           QRect(0, size.height() - statusHeight - panelHeight, size.width(), panelHeight));
  // The button's rectangle is relative to Panel1, so it stays equal while the button moves down or
  // up with the panel. The edit and the log below are children of the window and keep their places
  // in it.
  QCOMPARE(frm->btnSendSms->geometry(), button);
  QCOMPARE(frm->edtUserName->geometry(), userName);
  QCOMPARE(frm->mmoDisplay->geometry(), log);
}

void TWindowTest::darkPalette() {
  // A dark scheme: light text on a dark base.  Every text shows in the
  // scheme's own text colour.
  const QPalette saved = QApplication::palette();
  QPalette dark = saved;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
  dark.setColor(QPalette::Base, QColor(0x10, 0x10, 0x10));
  dark.setColor(QPalette::Text, QColor(0xe0, 0xe0, 0xe0));
  dark.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
  // Set before the window is built, so the constructor already sees the dark colours. The palette
  // is application-wide: the inner block destroys the window first, and then the saved palette
  // goes back for the tests that follow.
  QApplication::setPalette(dark);
  {
    TfrmMain frm(DemoSettings("127.0.0.1:8080"));
    // Searches all descendants, so an edit or memo added later is checked without being named
    // here. Other widgets are skipped because they need not use the Text and Base colours.
    for (QWidget* w : frm.findChildren<QWidget*>()) {
      if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QPlainTextEdit*>(w)) continue;
      QCOMPARE(w->palette().color(QPalette::Text), dark.color(QPalette::Text));
      QCOMPARE(w->palette().color(QPalette::Base), dark.color(QPalette::Base));
    }
    // Labels draw with the WindowText colour and not with Text, which is why the dark palette
    // gives the two different values.
    QCOMPARE(frm.Label1->palette().color(QPalette::WindowText), dark.color(QPalette::WindowText));
  }
  QApplication::setPalette(saved);
}

void TWindowTest::accessibleNames() {
  TfrmMain frm(DemoSettings("127.0.0.1:8080"));
  QCOMPARE(frm.Label1->buddy(), frm.edtUserName);
  QCOMPARE(frm.Label2->buddy(), frm.edtPassword);
  // The captions stay as designed.
  QCOMPARE(frm.Label1->text(), QStringLiteral("用户名："));
  QCOMPARE(frm.Label2->text(), QStringLiteral("密码："));

  // The spoken names differ from the captions: the full-width colon of the labels is dropped, and
  // the button's "&L" is told as "L", without the mark for the shortcut. edtTel and the memos have
  // no label of their own, so their names can only come from the window.
  const QList<QPair<QWidget*, QString>> names = {
      {frm.edtUserName, QStringLiteral("用户名")}, {frm.edtPassword, QStringLiteral("密码")},
      {frm.edtTel, QStringLiteral("收信号码")},    {frm.mmoSmsCon, QStringLiteral("短信内容")},
      {frm.mmoDisplay, QStringLiteral("回复记录")}, {frm.btnSendSms, QStringLiteral("发送短信[L]")}};
  for (const auto& [widget, name] : names) {
    // What a screen reader is told, as the accessibility bridge asks for it.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(iface != nullptr);
    QCOMPARE(iface->text(QAccessible::Name), name);
  }
  // The password's text is never told.
  QAccessibleInterface* password = QAccessible::queryAccessibleInterface(frm.edtPassword);
  QVERIFY(password->text(QAccessible::Value) != QStringLiteral("secret"));
}

// ---------------------------------------------------------------- keyboard

void TWindowTest::focusOrder() {
  // The window has to be active for this test, since keys are sent to whatever control has the
  // focus at that moment.
  auto frm = ShowWindow(DemoSettings("127.0.0.1:8080"));
  QVERIFY(frm);
  QCOMPARE(QApplication::focusWidget(), frm->edtUserName);
  // The start counts as entering by keyboard: the first edit has its text selected, so typing
  // replaces it.
  QCOMPARE(frm->edtUserName->selectedText(), QStringLiteral("demo"));

  // The casts give the braced list a single element type; with the controls' own types mixed, it
  // could not be deduced.
  for (QWidget* w : {static_cast<QWidget*>(frm->Label1), static_cast<QWidget*>(frm->Label2),
                     static_cast<QWidget*>(frm->statDisplay), static_cast<QWidget*>(frm->Panel1)})
    QCOMPARE(w->focusPolicy(), Qt::NoFocus);

  // The order starts after edtUserName, which already has the focus, and ends with it, so six Tabs
  // go once around the ring. It does not follow the positions on screen: edtTel comes before
  // edtPassword.
  const QList<QWidget*> order = {frm->edtTel, frm->mmoSmsCon, frm->edtPassword,
                                 frm->btnSendSms, frm->mmoDisplay, frm->edtUserName};
  for (QWidget* next : order) {
    // The two memos are part of the ring, so Tab has to leave them and must not be typed into
    // their text.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), next);
    // Entering a single-line edit by the keyboard selects its text.
    if (auto* edit = qobject_cast<QLineEdit*>(next)) QCOMPARE(edit->selectedText(), edit->text());
  }
  // The focus is already on the last entry, edtUserName, so the walk back starts one before it, at
  // mmoDisplay, and ends at edtTel. The separate Backtab after the loop closes the ring to
  // edtUserName again.
  for (auto it = order.rbegin() + 1; it != order.rend(); ++it) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), *it);
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QCOMPARE(QApplication::focusWidget(), frm->edtUserName);
}

// The last column holds the rule for the focus: Alt+L leaves it in the field where the user was,
// while the click and the keys that work on the button itself end with no control focused.
void TWindowTest::sendTriggers_data() {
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

void TWindowTest::sendTriggers() {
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
  // Makes sure the starting point is right, also for the row in which no control may have the
  // focus.
  QCOMPARE(QApplication::focusWidget(), start);

  // With no control focused the key goes to the window itself, and the shortcut has to work from
  // there too.
  QWidget* target = start ? start : frm.get();
  // ClickSend already waits for the end, so the WaitForSend after this chain returns at once for
  // that row. For the keys it is the only wait.
  if (trigger == u"click") ClickSend(*frm);
  else if (trigger == u"alt+l") QTest::keyClick(target, Qt::Key_L, Qt::AltModifier);
  else if (trigger == u"space") QTest::keyClick(target, Qt::Key_Space);
  else if (trigger == u"enter") QTest::keyClick(target, Qt::Key_Return);
  else if (trigger == u"keypad enter") QTest::keyClick(target, Qt::Key_Enter, Qt::KeypadModifier);
  QVERIFY(WaitForSend(*frm));

  // Exactly one connection: a key that both triggered the shortcut and pressed the button would
  // show up here as two.
  QCOMPARE(gw.Connections(), std::size_t(1));
  // Block 0 is the log's start text, so the first logged reply stands in block 1.
  QCOMPARE(frm->mmoDisplay->document()->findBlockByNumber(1).text(), QStringLiteral("错误代码：OK"));
  QVERIFY(frm->edtTel->text().isEmpty());
  QCOMPARE(QApplication::focusWidget(), focusAfter.isEmpty() ? nullptr : frm->findChild<QWidget*>(focusAfter));
  QVERIFY(frm->btnSendSms->isEnabled());
}

// A click ends with no control focused. This test makes sure that the keyboard user is not
// stranded by it.
void TWindowTest::tabAfterClickedSend() {
  TFakeGateway gw;
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  ClickSend(*frm);
  QCOMPARE(gw.Connections(), std::size_t(1));
  QCOMPARE(QApplication::focusWidget(), nullptr);
  // Tab from nowhere enters the first control of the order.
  QTest::keyClick(frm.get(), Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), frm->edtUserName);
}

void TWindowTest::enterInFieldDoesNotSend_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<int>("key");
  for (const char* field : {"edtUserName", "edtTel", "edtPassword", "mmoSmsCon", "mmoDisplay"}) {
    // The key is stored as an int column and turned back into Qt::Key where it is pressed.
    QTest::addRow("Return in %s", field) << field << int(Qt::Key_Return);
    QTest::addRow("Enter in %s", field) << field << int(Qt::Key_Enter);
  }
}

void TWindowTest::enterInFieldDoesNotSend() {
  QFETCH(QString, field);
  QFETCH(int, key);
  TFakeGateway gw;
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  auto* control = frm->findChild<QWidget*>(field);
  control->setFocus(Qt::OtherFocusReason);
  auto* memo = qobject_cast<QPlainTextEdit*>(control);
  // At the end of the text the new line is added below what is there. The block count is taken
  // before the key is pressed, so the check can ask for exactly one more.
  if (memo) memo->moveCursor(QTextCursor::End);
  const int blocks = memo ? memo->blockCount() : 0;

  // The Enter key of the number pad reports itself with KeypadModifier, unlike Return, so the
  // modifier depends on the key.
  QTest::keyClick(control, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);

  QCOMPARE(gw.Connections(), std::size_t(0));
  QCOMPARE(QApplication::focusWidget(), control);
  // In a memo, Enter starts a new line.
  if (memo) QCOMPARE(memo->blockCount(), blocks + 1);
}

// ---------------------------------------------------------------- sending

void TWindowTest::sentFieldsReadFromControls() {
  TFakeGateway gw;
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  // Typed after start-up: each value is read when the send runs.
  frm->edtUserName->setText(QStringLiteral(" 张三 "));
  frm->edtPassword->setText(QStringLiteral(" pw "));
  frm->edtTel->setText(QStringLiteral(" 123,456 "));
  frm->mmoSmsCon->setPlainText(QStringLiteral("\n  中\u00A0x\n二\n\n"));
  ClickSend(*frm);

  QCOMPARE(gw.Requests().size(), std::size_t(1));
  // Compared as a whole, so the order of the fields and the closing "&dataTypestring&" count as
  // well. Trimming the text drops the first line break, the two blanks and the last two breaks;
  // the break that stays inside goes out as %0D%0A. The account name is sent in GBK, two bytes a
  // character, while the text is in UTF-8, three bytes for each Chinese character. The password is
  // hashed with its blanks, the hex digits in capitals.
  const std::string expected =
      "accName=%D5%C5%C8%FD"  // trimmed, in GBK
      "&accPwd=" + QString::fromStdString(Md5HexOfText(" pw ")).toUpper().toStdString() +  // untrimmed
      "&content=%E4%B8%AD%C2%A0x%0D%0A%E4%BA%8C"  // trimmed, UTF-8, CR LF, the no-break space kept
      "&aimcodes=123%2C456"
      "&dataTypestring&";
  QCOMPARE(BodyOf(gw.Requests()[0]), expected);
}

void TWindowTest::busyDuringExchange_data() {
  QTest::addColumn<QString>("tel");
  QTest::addColumn<bool>("fails");
  QTest::newRow("success") << "13800000000" << false;
  QTest::newRow("failure") << "13800000000" << true;
  // Blanks and a tab count as no recipient. The trigger then does nothing at all: no connection,
  // no report, and the field keeps its text.
  QTest::newRow("empty recipient, nothing sent") << " \t " << false;
}

void TWindowTest::busyDuringExchange() {
  QFETCH(QString, tel);
  QFETCH(bool, fails);
  // The reply (or the close) comes late: the window has to live meanwhile.
  TFakeGateway gw;
  TScript slow;
  slow.Sleep(400);
  // In the failing row the script ends after the pause, so the gateway closes the connection
  // without a reply.
  if (!fails) slow.Send(Reply200("OK"));
  gw.Enqueue(slow);
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  frm->edtTel->setText(tel);
  const bool sends = !tel.trimmed().isEmpty();

  bool timerFiredDuringSend = false;
  // Fires after 50 ms, well inside the 400 ms the gateway waits. If the exchange blocked this
  // thread, the timer could run only after the send was over and the flag would stay false. It
  // also stays false for the blank recipient, where no send runs.
  QTimer::singleShot(50, frm.get(), [&] { timerFiredDuringSend = frm->Sending(); });
  frm->edtTel->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  // Checked right after the key, before any wait: the window has to be busy by the time the
  // trigger returns, or a second trigger could start another send.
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
    // The text memo gets a key as well, because read-only is set on each control separately and
    // each could be forgotten on its own.
    QTest::keyClicks(frm->mmoSmsCon, "x");
    QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
    QTest::mouseClick(frm->btnSendSms, Qt::LeftButton);
    QTest::keyClick(frm->btnSendSms, Qt::Key_Space);
    QTest::keyClick(frm->btnSendSms, Qt::Key_Return);
    // Compares with the row's own text, so neither the typed digits nor an early clearing of the
    // field would go unnoticed.
    QCOMPARE(frm->edtTel->text(), tel);
    QCOMPARE(frm->mmoSmsCon->toPlainText(), QStringLiteral("短信内容\n"));
  }
  QVERIFY(WaitForSend(*frm));
  QCOMPARE(timerFiredDuringSend, sends);

  // Waits a moment for a second connection that must not come. It would show a repeated trigger
  // taking effect late, or a failed send being retried without the user asking.
  QVERIFY(!gw.WaitForConnections(2, std::chrono::milliseconds(200)));
  QCOMPARE(gw.Connections(), std::size_t(sends ? 1 : 0));
  // Restored on every way out.
  QVERIFY(frm->btnSendSms->isEnabled());
  QVERIFY(QApplication::overrideCursor() == nullptr);
  QVERIFY(!frm->edtTel->isReadOnly());
  QVERIFY(!frm->mmoSmsCon->isReadOnly());
  // Only a send that succeeded empties the recipient. After a failure, or when nothing was sent,
  // the field still holds exactly what was typed, " \t " included.
  QCOMPARE(frm->edtTel->text(), sends && !fails ? QString() : tel);
  if (fails) {
    // The one expected report is taken off the list, since cleanup would otherwise fail on it.
    QCOMPARE(reports_.size(), 1);
    reports_.clear();
  }
}

// Two values in the reply column are markers and not replies: an empty one sends the window to a
// refusing port, and "close" makes the gateway close without answering. The report column shows
// the rule for the full stop at work on status lines: none after ')', one after a letter, a
// Chinese character or '?'.
void TWindowTest::afterSend_data() {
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
  // The hook gets the text with CR LF between its two lines. The message box shows the same break
  // as a plain LF, which errorBox checks.
  QTest::newRow("connection refused") << QByteArray() << "Socket Error # 10061\r\nConnection refused.";
}

void TWindowTest::afterSend() {
  QFETCH(QByteArray, reply);
  QFETCH(QString, report);

  TFakeGateway gw;
  // Gateway and closed port are set up for every row; only the address handed to the window
  // decides which of them is used.
  TClosedPort closed;
  std::string address = gw.HostPort();
  if (reply.isEmpty()) address = "127.0.0.1:" + std::to_string(closed.Port());
  else if (reply == "close") gw.Enqueue(TScript());
  else gw.Enqueue(TScript::Reply(reply.toStdString()));

  auto frm = ShowWindow(DemoSettings(address));
  QVERIFY(frm);
  frm->mmoSmsCon->setPlainText(QStringLiteral("你好"));
  ClickSend(*frm);

  QCOMPARE(frm->edtUserName->text(), QStringLiteral("demo"));
  QCOMPARE(frm->edtPassword->text(), QStringLiteral("secret"));
  if (report.isEmpty()) {
    QVERIFY(frm->edtTel->text().isEmpty());
    QVERIFY(frm->mmoSmsCon->toPlainText().isEmpty());
    QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n错误代码：OK\n"));
    // The client must not keep the connection open after a successful send.
    QVERIFY(!frm->IdHTTP.Connected());
  } else {
    // Kept for a retry; nothing logged; one report in the application's title.
    QCOMPARE(frm->edtTel->text(), QStringLiteral("13800000000"));
    QCOMPARE(frm->mmoSmsCon->toPlainText(), QStringLiteral("你好"));
    QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
    QCOMPARE(reports_.size(), 1);
    // The caption is the application's title, taken from the program's file name, and not the
    // caption of the window.
    QCOMPARE(reports_[0].Caption, app_->Title());
    QCOMPARE(reports_[0].Text, report);
    reports_.clear();
  }
  // The window carries on.
  QVERIFY(frm->btnSendSms->isEnabled());
  QVERIFY(frm->isVisible());
}

void TWindowTest::retryAfterFailure() {
  TFakeGateway gw;
  // The two scripts are used in order, one for each connection: the first send fails and the
  // second succeeds.
  gw.Enqueue(TScript::Reply("HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
  gw.Enqueue(TScript::Reply(Reply200("0")));
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);

  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  QVERIFY(WaitForSend(*frm));
  // A status other than success is reported once, and the fields keep their contents, which is
  // what makes the second trigger a true retry.
  QCOMPARE(reports_.size(), 1);
  reports_.clear();
  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  QVERIFY(WaitForSend(*frm));

  const std::vector<std::string> requests = gw.Requests();
  QCOMPARE(requests.size(), std::size_t(2));
  QCOMPARE(BodyOf(requests[1]), BodyOf(requests[0]));
  // The memo was not touched, so the message is its start text. The four characters take three
  // UTF-8 bytes each, and the "&" right after them shows that the trailing line break was trimmed.
  QVERIFY(BodyOf(requests[1]).find("content=%E7%9F%AD%E4%BF%A1%E5%86%85%E5%AE%B9&") != std::string::npos);
  QVERIFY(frm->edtTel->text().isEmpty());
  // Only the second reply is logged; the failed send leaves no line. DemoSettings sets no success
  // reply, so the body "0" counts as success.
  QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n错误代码：0\n"));
}

// The report has to tell the user whether sending again could deliver the message twice. That
// depends on whether the request had gone out when the send was cancelled, so there is a row for
// each side.
void TWindowTest::cancelDuringSend_data() {
  QTest::addColumn<QString>("gateway");  // "silent": reads the request, never answers; "no accept": SYN unanswered
  QTest::addColumn<QString>("report");
  QTest::newRow("request written, no reply")
      << "silent" << "Send cancelled: the gateway may already have the message.";
  QTest::newRow("connect never completes") << "no accept" << "Send cancelled: nothing was sent.";
}

void TWindowTest::cancelDuringSend() {
  QFETCH(QString, gateway);
  QFETCH(QString, report);
  TFakeGateway silent;  // then answers "OK"
  // Only the first connection is held open without an answer. The retry at the end of the test
  // gets the gateway's default reply.
  silent.Enqueue(TScript().KeepOpen(30000));
  TPendingListener full(TPendingListener::TQueue::Full);
  auto frm = ShowWindow(DemoSettings(gateway == u"silent" ? silent.HostPort() : full.HostPort()));
  QVERIFY(frm);
  frm->mmoSmsCon->setPlainText(QStringLiteral("你好"));

  // Esc before any send does nothing.
  QTest::keyClick(frm->edtTel, Qt::Key_Escape);
  QVERIFY(reports_.isEmpty());

  int ticks = 0;
  QTimer ticker;
  connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);
  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  QVERIFY(frm->Sending());
  if (gateway == u"silent") {
    // Waits until the recipient field, which follows the message text in the body, has reached the
    // gateway. An Esc pressed before the request was written could bring the other report.
    QTRY_VERIFY_WITH_TIMEOUT(!silent.Requests().empty() && BodyOf(silent.Requests()[0]).find("aimcodes=") != std::string::npos,
                             10000);
  }
  QTest::qWait(300);
  // The event loop has kept running while the exchange waits.
  QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
  QVERIFY(frm->Sending());

  // Created before the key is pressed, because the signal could be emitted while keyClick still
  // runs. wait() sees only signals that come after it is called, hence the count is looked at
  // first.
  QSignalSpy finished(frm.get(), &TfrmMain::SendFinished);
  QElapsedTimer sinceEsc;
  sinceEsc.start();
  QTest::keyClick(frm->edtTel, Qt::Key_Escape);
  // A bound that only a hang misses: the cancel itself takes milliseconds.
  QVERIFY(finished.count() == 1 || finished.wait(5000));
  QVERIFY2(sinceEsc.elapsed() < 2000, qPrintable(QString::number(sinceEsc.elapsed())));

  // Reported like a failure: the fields keep their text, nothing is logged.
  QCOMPARE(reports_.size(), 1);
  QCOMPARE(reports_[0].Text, report);
  reports_.clear();
  QCOMPARE(frm->edtTel->text(), QStringLiteral("13800000000"));
  QCOMPARE(frm->mmoSmsCon->toPlainText(), QStringLiteral("你好"));
  QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
  QVERIFY(frm->btnSendSms->isEnabled());
  QVERIFY(!frm->edtTel->isReadOnly());

  // The retry runs normally on the same client: the cancel is not left raised.
  if (gateway == u"silent") {
    // Needs a client that is ready for another exchange. A cancel still in force would end this
    // send too, and no reply would be logged.
    ClickSend(*frm);
    QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n错误代码：OK\n"));
    QCOMPARE(BodyOf(silent.Requests().at(1)), BodyOf(silent.Requests().at(0)));
  }
}

// Closing the window is the user's decision to give up, so the cancelled send must not bring up an
// error report after it.
void TWindowTest::closeDuringSendReportsNothing() {
  TFakeGateway gw;  // then a failure: closes without a reply
  gw.Enqueue(TScript().KeepOpen(30000));
  // The first connection hangs; any later one is closed without a reply, which gives the second
  // half of the test its failure.
  gw.SetDefault(TScript());
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  QTest::keyClick(frm->edtTel, Qt::Key_L, Qt::AltModifier);
  QVERIFY(gw.WaitForConnections(1, std::chrono::seconds(10)));
  // close() only hides the window here. The pointer still owns it and it is shown again below, so
  // it must not delete itself on closing.
  QVERIFY(frm->close());
  // The gateway keeps the connection for 30 seconds, so an end within five can only come from the
  // window cancelling its own send.
  QVERIFY(WaitForSend(*frm, 5000));
  QVERIFY(reports_.isEmpty());
  QVERIFY(frm->btnSendSms->isEnabled());

  // Shown again, the window reports its failures as before.
  frm->show();
  // The silence holds for the closed window only. If it lasted, this failure would not be
  // reported.
  ClickSend(*frm);
  QCOMPARE(reports_.size(), 1);
  QCOMPARE(reports_[0].Text, QStringLiteral("Connection Closed Gracefully."));
  reports_.clear();
}

void TWindowTest::closeDuringSendEndsProgram() {
  // The program as a child: it starts a send to a gateway that never
  // answers, says "closing" and closes its window.  It must end at once and
  // cleanly (exit status 0: no report box holding it up, no sanitizer or
  // leak finding), not wait for the gateway.
  TFakeGateway silent(TScript().KeepOpen(30000));
  // Runs this same test program again; main recognises the option and calls CloseDuringSend
  // instead of running the tests.
  TChildProcess child({QCoreApplication::applicationFilePath().toStdString(), "--close-during-send", silent.HostPort()});
  QVERIFY(child.Started());
  // The child prints this line just before it closes its window, so the time measured from here
  // leaves out its start-up.
  const std::string said = child.ReadUntil(1, "closing\n");
  QVERIFY2(said.find("closing\n") != std::string::npos, said.c_str());
  QElapsedTimer sinceClose;
  sinceClose.start();
  const int status = child.Wait();
  const qint64 took = sinceClose.elapsed();
  const TChildProcess::TResult rest = child.Communicate("");
  // Shows the child's error output on a failure. Status 3 is the child's own sign that no send was
  // running when it wanted to close.
  QVERIFY2(status == 0, rest.Err.c_str());
  QVERIFY2(took < 5000, qPrintable(QString::number(took)));
  // Without a connection the child would have ended quickly for the wrong reason.
  QVERIFY(silent.Connections() >= 1);
}

// The "-" marks a setting that is left alone, because an empty column could be mistaken for an
// empty success reply.
void TWindowTest::successReply_data() {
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

// The reply is trimmed for the comparison but not for the log. With "0" set, " 0\r\n" counts as
// success and clears the fields, while the log line keeps the blank and the break: "错误代码： 0",
// followed by an empty line.
void TWindowTest::successReply() {
  QFETCH(QString, successReply);
  QFETCH(QByteArray, reply);
  QFETCH(bool, cleared);
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply(Reply200(reply.toStdString())));
  tarvik::TSettings settings = DemoSettings(gw.HostPort());
  if (successReply != u"-") settings.SuccessReply = successReply.toStdString();
  auto frm = ShowWindow(settings);
  QVERIFY(frm);
  frm->mmoSmsCon->setPlainText(QStringLiteral("你好"));
  ClickSend(*frm);

  // Logged in every case, as a reply always is; kept on a rejection.
  QCOMPARE(frm->mmoDisplay->toPlainText(),
           "mmoDisplay\n错误代码：" + QString::fromUtf8(reply).replace("\r\n", "\n") + "\n");
  QCOMPARE(frm->edtTel->text(), cleared ? QString() : QStringLiteral("13800000000"));
  QCOMPARE(frm->mmoSmsCon->toPlainText(), cleared ? QString() : QStringLiteral("你好"));
  // Holds for a rejection too: the connection is closed whether or not the reply was accepted.
  QVERIFY(!frm->IdHTTP.Connected());
}

// Checks that the limits and the CA file reach the client when the window is built; nothing is
// sent.
void TWindowTest::gatewaySettings() {
  tarvik::TSettings settings = DemoSettings("127.0.0.1:8080");
  settings.ConnectTimeout = 2.5;
  settings.MaxTime = 30;
  settings.MaxReplyBytes = 4096;
  settings.CaFile = tarvik::fixture::TTlsGateway::CaFile();  // checked at start: must be a CA file
  TfrmMain frm(settings);
  QCOMPARE(frm.IdHTTP.ConnectTimeout, 2.5);
  QCOMPARE(frm.IdHTTP.MaxTime, 30.0);
  QCOMPARE(frm.IdHTTP.MaxReplyBytes, std::uint64_t(4096));
  QCOMPARE(frm.IdHTTP.CaFile, settings.CaFile);
  // No setting provides this token, so the window has to put it there itself.
  QVERIFY(frm.IdHTTP.CancelToken != nullptr);
}

// Limits are in seconds, and 0 means no limit: with a connect timeout of 0.0 the second row still
// waits its full 0.3 seconds. A time-out before the connection stands is reported as a socket
// error, a later one as "Read Timeout".
void TWindowTest::timeLimits_data() {
  QTest::addColumn<QString>("gateway");  // as in cancelDuringSend
  QTest::addColumn<double>("connectTimeout");
  QTest::addColumn<double>("maxTime");
  QTest::addColumn<QString>("report");
  QTest::newRow("connect_timeout, SYN unanswered")
      << "no accept" << 0.3 << 0.0 << "Socket Error # 10060\r\nConnection timed out.";
  QTest::newRow("max_time, SYN unanswered") << "no accept" << 0.0 << 0.3 << "Socket Error # 10060\r\nConnection timed out.";
  QTest::newRow("max_time, no reply") << "silent" << 0.0 << 0.3 << "Read Timeout.";
  // The shorter connect timeout is over long before the reply is due. It must not end the
  // exchange, which runs on to the 0.6 seconds of the other limit.
  QTest::newRow("connect_timeout does not bound the reply") << "silent" << 0.2 << 0.6 << "Read Timeout.";
}

void TWindowTest::timeLimits() {
  QFETCH(QString, gateway);
  QFETCH(double, connectTimeout);
  QFETCH(double, maxTime);
  QFETCH(QString, report);
  TFakeGateway silent(TScript().KeepOpen(30000));
  TPendingListener full(TPendingListener::TQueue::Full);
  tarvik::TSettings settings = DemoSettings(gateway == u"silent" ? silent.HostPort() : full.HostPort());
  settings.ConnectTimeout = connectTimeout;
  settings.MaxTime = maxTime;
  auto frm = ShowWindow(settings);
  QVERIFY(frm);
  // The least time accepted is the limit less 50 ms. For the last row that is 600 - 50 = 550 ms,
  // so an end at the connect timeout of 200 ms would fail. When both limits are set, the row
  // expects the overall one to apply.
  QElapsedTimer took;
  took.start();
  ClickSend(*frm);
  // Ended by the limit that applies, not by another one or by the gateway.
  QVERIFY2(took.elapsed() >= qint64(1000 * (maxTime > 0 ? maxTime : connectTimeout)) - 50,
           qPrintable(QString::number(took.elapsed())));
  QCOMPARE(reports_.size(), 1);
  QCOMPARE(reports_[0].Text, report);
  reports_.clear();
  QCOMPARE(frm->edtTel->text(), QStringLiteral("13800000000"));
  QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
}

void TWindowTest::logLines_data() {
  QTest::addColumn<QString>("before");
  QTest::addColumn<QList<QByteArray>>("replies");
  QTest::addColumn<QString>("after");

  using L = QList<QByteArray>;
  QTest::newRow("first line under the start text")
      << "mmoDisplay\n" << L{"OK"} << "mmoDisplay\n错误代码：OK\n";
  QTest::newRow("one line per send") << "mmoDisplay\n" << L{"A", "B"} << "mmoDisplay\n错误代码：A\n错误代码：B\n";
  // The new line keeps the log's form: a break is put in front of it and none after it. "typed"
  // with the replies A and B becomes three lines without a break at the end.
  QTest::newRow("log not ending in a line break")
      << "typed" << L{"A", "B"} << "typed\n错误代码：A\n错误代码：B";
  QTest::newRow("empty log") << "" << L{"OK"} << "错误代码：OK\n";
  // CR LF, a lone CR and a lone LF each count as one break, so the reply gives the four lines a,
  // b, c and d.
  QTest::newRow("reply of several lines") << "mmoDisplay\n" << L{"a\r\nb\rc\nd"} << "mmoDisplay\n错误代码：a\nb\nc\nd\n";
  // The length is given because QByteArray would otherwise stop at the NUL. All five bytes are
  // sent, but the log shows only "ab", the part before it.
  QTest::newRow("reply holding a NUL") << "mmoDisplay\n" << L{QByteArray("ab\0cd", 5)} << "mmoDisplay\n错误代码：ab\n";
  QTest::newRow("empty reply") << "mmoDisplay\n" << L{""} << "mmoDisplay\n错误代码：\n";
  QTest::newRow("Chinese reply") << "mmoDisplay\n" << L{"发送成功"} << "mmoDisplay\n错误代码：发送成功\n";
}

// Sends one message for each reply and then compares the whole log, so a lost, doubled or
// misplaced break shows up.
void TWindowTest::logLines() {
  QFETCH(QString, before);
  QFETCH(QList<QByteArray>, replies);

  TFakeGateway gw;
  for (const QByteArray& reply : replies) gw.Enqueue(TScript::Reply(Reply200(reply.toStdString())));
  auto frm = ShowWindow(DemoSettings(gw.HostPort()));
  QVERIFY(frm);
  frm->mmoDisplay->setPlainText(before);
  // The user's caret in the log stays where it is.
  QTextCursor caret = frm->mmoDisplay->textCursor();
  // Put at the start, away from where lines are added, so that a caret moved along with the new
  // text would be noticed.
  caret.setPosition(0);
  frm->mmoDisplay->setTextCursor(caret);

  for (qsizetype i = 0; i < replies.size(); ++i) {
    // A successful send clears both fields, and a blank recipient sends nothing, so they have to
    // be filled again each time round.
    frm->edtTel->setText(QStringLiteral("1"));
    frm->mmoSmsCon->setPlainText(QStringLiteral("m"));
    ClickSend(*frm);
  }
  QCOMPARE(gw.Connections(), std::size_t(replies.size()));
  QTEST(frm->mmoDisplay->toPlainText(), "after");
  // In an empty log position 0 is also the end, where the new line goes in, so the caret's place
  // is not checked for that row.
  if (!before.isEmpty()) QCOMPARE(frm->mmoDisplay->textCursor().position(), 0);
}

// ------------------------------------------------------------ error report

void TWindowTest::reportText_data() {
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("shown");
  // With no last character to judge, nothing is added and the text stays empty.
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
  // The last character is a line feed, which is left alone like the punctuation below '/'; no full
  // stop lands on a line of its own.
  QTest::newRow("line break") << "a\r\n" << "a\r\n";
  QTest::newRow("Chinese") << "发送失败" << "发送失败.";
  // Only the ASCII full stop ends a sentence for this rule, so a text that already closes with the
  // Chinese one gets a second.
  QTest::newRow("full-width full stop") << "失败。" << "失败。.";
}

void TWindowTest::reportText() {
  QFETCH(QString, message);
  QTEST(TApplication::ReportText(message), "shown");
}

void TWindowTest::titleFromExecutable_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("title");
  QTest::newRow("installed program") << "/usr/bin/tarvik-sms" << "tarvik-sms";
  QTest::newRow("upper case with extension") << "/opt/Tarvik/TARVIK-SMS.EXE" << "Tarvik-sms";
  QTest::newRow("last extension only") << "tarvik.sms.bin" << "tarvik.sms";
  // Keeping the first character means that a small one is not raised: "ärGER" becomes "ärger",
  // while the next row keeps its capital Ä. Lowering works beyond ASCII too.
  QTest::newRow("first character kept") << "/x/ärGER" << "ärger";
  QTest::newRow("non-ASCII upper case") << "ÄRGER" << "Ärger";
  // The last dot is the first character of the name, so taking off the extension leaves nothing.
  QTest::newRow("extension only") << "/x/.hidden" << "";
}

void TWindowTest::titleFromExecutable() {
  QFETCH(QString, path);
  QTEST(TApplication::TitleFromExecutable(path), "title");
}

void TWindowTest::errorBox() {
  // The title comes from the file name of the running program, so this text has to follow if the
  // test program is renamed.
  QCOMPARE(app_->Title(), QStringLiteral("window_tests"));
  // The box is only built and inspected, never shown, so this test does not block. The caller owns
  // it.
  const std::unique_ptr<QMessageBox> box =
      app_->CreateErrorBox(QStringLiteral("Socket Error # 11001\r\nHost not found."));
  QCOMPARE(box->icon(), QMessageBox::Critical);
  QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
  QCOMPARE(box->buttons().size(), 1);
  QCOMPARE(box->windowTitle(), app_->Title());
  QCOMPARE(box->text(), QStringLiteral("Socket Error # 11001\nHost not found."));
  QCOMPARE(box->textFormat(), Qt::PlainText);

  // The box applies the same full-stop rule as ReportText; the text above already ended in one and
  // got no second.
  const std::unique_ptr<QMessageBox> lettered = app_->CreateErrorBox(QStringLiteral("HTTP/1.0 404 Not Found"));
  QCOMPARE(lettered->text(), QStringLiteral("HTTP/1.0 404 Not Found."));
}

void TWindowTest::errorBoxIsShownModal() {
  // Without the hook the report is the real modal box; close it from inside.
  auto hook = std::move(app_->OnErrorReport);
  // A callable that was moved from may still hold something, so it is emptied explicitly.
  // Otherwise the report could go to the hook and no box would open.
  app_->OnErrorReport = nullptr;
  QString seenTitle, seenText;
  bool seenModal = false;
  // Has to be queued before HandleException, which does not return until the box is closed. The
  // timer fires in the box's own event loop, reads the box and presses OK.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seenModal = box->isModal();
    seenTitle = box->windowTitle();
    seenText = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  app_->HandleException(std::runtime_error("Read Timeout"));
  // Put back before the checks, since a failing one returns from the slot and later reports would
  // then open real boxes that nobody closes.
  app_->OnErrorReport = std::move(hook);

  QVERIFY(seenModal);
  QCOMPARE(seenTitle, app_->Title());
  QCOMPARE(seenText, QStringLiteral("Read Timeout."));
}

namespace {

// The child of closeDuringSendEndsProgram, run as the program's start-up
// runs: the window, a send to `address`, then the window closed while the
// exchange still waits.
int CloseDuringSend(TApplication& app, const std::string& address) {
  auto frmMain = std::make_unique<TfrmMain>(DemoSettings(address));
  frmMain->show();
  // Runs once the event loop has started, as a user's click would. The window is given as context,
  // so the call is dropped if the window is gone.
  QTimer::singleShot(0, frmMain.get(), [&] { frmMain->btnSendSms->click(); });
  QTimer::singleShot(300, frmMain.get(), [&] {
    // If the send has not started or is already over, closing would prove nothing. The child then
    // leaves at once with status 3, without running destructors, and the parent's check on status
    // 0 fails.
    if (!frmMain->Sending()) std::_Exit(3);
    std::fputs("closing\n", stdout);
    // Output to a pipe is held back in a buffer. Without the flush the parent would not see the
    // line before the child ends, and its timing would be off.
    std::fflush(stdout);
    frmMain->close();
  });
  // Closing the last window ends the event loop, Qt's default behaviour. The window is destroyed
  // when this function returns, while the application still exists, and the loop's result becomes
  // the exit status.
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because both paths need it: widgets cannot be created without an application
  // object.
  TApplication app(argc, argv);
  // The count is tested first, so argv[1] and argv[2] are known to exist. Any other command line
  // is left to Qt Test, which takes its own options and test names from it.
  if (argc == 3 && std::string_view(argv[1]) == "--close-during-send") return CloseDuringSend(app, argv[2]);
  TWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
