// SPDX-License-Identifier: Apache-2.0
// Start-up: the start values from the settings file and the options, the
// settings that refuse to start, and the program's command line as a
// process (--help, --version, usage errors, no display).
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

#include "gateway/errors.h"
#include "send/codepage.h"
#include "tests/window/window_fixture.h"

using namespace tarvik::window_test;

class TStartupTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();

  void startValues_data();
  void startValues();
  void startOptions_data();
  void startOptions();
  void startRefusesUnusableSettings();
  void programCommandLine_data();
  void programCommandLine();

 private:
  QTemporaryDir configHome_;
};

void TStartupTest::initTestCase() {
  QVERIFY(configHome_.isValid());
  // No default settings file unless a test writes one.
  qputenv("XDG_CONFIG_HOME", configHome_.path().toLocal8Bit());
}

void TStartupTest::startValues_data() {
  QTest::addColumn<QString>("file");  // settings file content; empty: no file
  QTest::addColumn<QStringList>("args");  // "@" stands for the file's path
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("tel");
  QTest::addColumn<QString>("endpoint");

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

void TStartupTest::startValues() {
  QFETCH(QString, file);
  QFETCH(QStringList, args);

  QTemporaryDir home;
  QVERIFY(home.isValid());
  const QByteArray savedHome = qgetenv("XDG_CONFIG_HOME");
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
  for (QString& arg : args)
    if (arg == u"@") arg = path;
  args.prepend(QStringLiteral("tarvik-sms"));

  const TStartOptions options = ReadStartOptions(args);
  qputenv("XDG_CONFIG_HOME", savedHome);
  QCOMPARE(options.Action, TStartOptions::TAction::Run);

  TfrmMain frm(options.Settings);
  QTEST(frm.edtUserName->text(), "user");
  QTEST(frm.edtPassword->text(), "password");
  QTEST(frm.edtTel->text(), "tel");
  QTEST(QString::fromStdString(frm.Endpoint()), "endpoint");
  QCOMPARE(frm.mmoSmsCon->toPlainText(), QStringLiteral("短信内容\n"));
  QCOMPARE(frm.mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
}

void TStartupTest::startOptions_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QString>("outcome");  // "usage", "settings", or the first showing's state

  QTest::newRow("plain") << QStringList{} << "normal";
  QTest::newRow("--maximized") << QStringList{"--maximized"} << "maximized";
  QTest::newRow("--minimized") << QStringList{"--minimized"} << "minimized";
  QTest::newRow("both states") << QStringList{"--maximized", "--minimized"} << "usage";
  QTest::newRow("no password option") << QStringList{"--password", "x"} << "usage";
  QTest::newRow("unknown option") << QStringList{"--bogus"} << "usage";
  QTest::newRow("stray argument") << QStringList{"extra"} << "usage";
  QTest::newRow("--config without value") << QStringList{"--config"} << "usage";
  QTest::newRow("--config file missing") << QStringList{"--config", "/nonexistent/tarvik.conf"} << "settings";
}

void TStartupTest::startOptions() {
  QFETCH(QStringList, args);
  QFETCH(QString, outcome);
  args.prepend(QStringLiteral("tarvik-sms"));

  QString got;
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

void TStartupTest::startRefusesUnusableSettings() {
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
  locale.CodePage.clear();
  TfrmMain frm(locale);
  QCOMPARE(frm.CodePage().Name(), tarvik::TCodePage::LocaleCharset());
}

void TStartupTest::programCommandLine_data() {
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
  QTest::newRow("unusable settings, no display")
      << QStringList{"--config", "/nonexistent/tarvik-sms.conf"} << false << 1 << "" << "/nonexistent/tarvik-sms.conf";
}

void TStartupTest::programCommandLine() {
  QFETCH(QStringList, args);
  QFETCH(bool, display);
  QFETCH(int, exitCode);
  QFETCH(QString, stdoutStart);
  QFETCH(QString, stderrHas);

  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(QString::fromLatin1(name));
  if (display) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(TARVIK_SMS_PROGRAM), args);
  if (!program.waitForFinished(60000)) program.kill();
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  const QString err = QString::fromUtf8(program.readAllStandardError());
  QVERIFY2(program.exitCode() == exitCode, qPrintable(err));
  const QString out = QString::fromUtf8(program.readAllStandardOutput());
  QVERIFY2(stdoutStart.isEmpty() || out.startsWith(stdoutStart), qPrintable(out));
  QVERIFY2(err.contains(stderrHas), qPrintable(err));
}

TARVIK_WINDOW_TEST_MAIN(TStartupTest)

#include "startup_test.moc"
