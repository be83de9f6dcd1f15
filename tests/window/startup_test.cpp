// SPDX-License-Identifier: Apache-2.0
// Start-up: the start values from the settings file and the options, the
// settings that refuse to start, and the program's command line as a
// process (--help, --version, usage errors, no display, a window system
// that cannot start).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

#include "app/platform_start.h"
#include "gateway/errors.h"
#include "send/codepage.h"
#include "tests/window/window_fixture.h"

using namespace tarvik::window_test;

namespace {

// ExitCode starts at -1 and goes back to -1 when the program ends by a crash, so a run that did
// not exit normally cannot match an exit code of 0, 1 or 2. Out and Err are decoded as UTF-8.
struct TRun {
  int ExitCode = -1;
  QString Out, Err;
};

// The program with `args`, its display variables taken out of our
// environment and `env` ("NAME=VALUE") put in.
TRun RunProgram(const QStringList& args, const QStringList& env) {
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // These are taken out before `env` goes in, so a caller that passes one of them gets its own
  // value, and a caller that passes none gets a program with no display at all, even when the
  // tests run inside a desktop session.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
    environment.remove(QString::fromLatin1(name));
  for (const QString& setting : env) {
    // Split at the first "=" only, so a value may hold more of them: "DISPLAY=:371" gives the name
    // "DISPLAY" and the value ":371". Each entry needs its "=".
    const qsizetype equals = setting.indexOf(u'=');
    environment.insert(setting.left(equals), setting.mid(equals + 1));
  }
  program.setProcessEnvironment(environment);
  program.start(QStringLiteral(TARVIK_SMS_PROGRAM), args);
  // The wait also takes in what the program writes, so long output does not block it on a full
  // pipe. 60 seconds is the bound for a program that hangs.
  if (!program.waitForFinished(60000)) program.kill();
  TRun run;
  run.Err = QString::fromUtf8(program.readAllStandardError());
  run.Out = QString::fromUtf8(program.readAllStandardOutput());
  // A crash or an abort is no exit code.
  run.ExitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  return run;
}

// An X display that no server holds: neither its socket nor its lock exists.
QString FreeXDisplay() {
  // The first free number is taken: with nothing at 371 the result is ":371". If every number up
  // to 999 is in use the result is empty, which windowSystemCannotStart_data() checks before it
  // uses the name.
  for (int n = 371; n < 1000; ++n)
    if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
        !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
      return QStringLiteral(":%1").arg(n);
  return {};
}

// Qt's fatal message when no platform plugin could start.
const QString kFatal = QStringLiteral(
    "This application failed to start because no Qt platform plugin could be initialized. Reinstalling the "
    "application may fix this problem.\n\nAvailable platform plugins are: minimal, offscreen, xcb.\n");

// Looks in the plugin folder of the Qt that this test itself runs with. The answer picks which of
// two messages windowSystemCannotStart() expects, so that test can pass on machines with and
// without the plugin.
bool WaylandPluginInstalled() {
  return QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                           QStringLiteral("/platforms/libqwayland-generic.so"));
}

}  // namespace

// Some tests call ReadStartOptions(), the TfrmMain constructor or DescribePlatformFailure()
// directly; programCommandLine() and windowSystemCannotStart() run the built program through
// RunProgram(). QtTest calls initTestCase() first, then each test once per row of its _data slot.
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
  void platformFailureLine_data();
  void platformFailureLine();
  void windowSystemCannotStart_data();
  void windowSystemCannotStart();

 private:
  // Belongs to the test object, so the folder lasts through every test and is removed with the
  // object.
  QTemporaryDir configHome_;
};

// The variable is set in this process, and RunProgram() starts from a copy of this process's
// environment, so the programs it starts look in the same empty folder and not in the user's own
// settings.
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

  // The quotes in the password line keep the outer spaces: the file's " s p " must reach the
  // window with both of them. The address has no scheme and no path; the expected endpoint shows
  // both filled in.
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

  // A folder for this row alone, so that a settings file written for one row is not found as the
  // default file by the next.
  QTemporaryDir home;
  QVERIFY(home.isValid());
  const QByteArray savedHome = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
  const QString path = home.filePath(QStringLiteral("tarvik-sms/tarvik-sms.conf"));
  // The file goes to the default place in every row that has one. Rows without --config find it
  // there by themselves; the others name the same path through "@".
  if (!file.isEmpty()) {
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("tarvik-sms"))));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file.toUtf8());
    out.close();
    // Only the owner may read or write it, since the file holds a password. It is closed first, so
    // its content is on disk before ReadStartOptions() opens it.
    QVERIFY(out.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
  }
  for (QString& arg : args)
    if (arg == u"@") arg = path;
  // Takes the place of argv[0], so that the first real option is not mistaken for the program's
  // name.
  args.prepend(QStringLiteral("tarvik-sms"));

  const TStartOptions options = ReadStartOptions(args);
  // Put back before the comparisons, because a failing QCOMPARE leaves the function at once. The
  // file has been read by now, and the window below works from options.Settings.
  qputenv("XDG_CONFIG_HOME", savedHome);
  QCOMPARE(options.Action, TStartOptions::TAction::Run);

  // The window is built but not shown: the start values have to be in the controls once the
  // constructor returns.
  TfrmMain frm(options.Settings);
  QTEST(frm.edtUserName->text(), "user");
  QTEST(frm.edtPassword->text(), "password");
  QTEST(frm.edtTel->text(), "tel");
  QTEST(QString::fromStdString(frm.Endpoint()), "endpoint");
  // These two texts are the same in every row, whatever the file and the options say.
  QCOMPARE(frm.mmoSmsCon->toPlainText(), QStringLiteral("短信内容\n"));
  QCOMPARE(frm.mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\n"));
}

void TStartupTest::startOptions_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QString>("outcome");  // "usage", "settings", or the first showing's state

  QTest::newRow("plain") << QStringList{} << "normal";
  QTest::newRow("--maximized") << QStringList{"--maximized"} << "maximized";
  QTest::newRow("--minimized") << QStringList{"--minimized"} << "minimized";
  // Each of the two is accepted alone; together they are refused, and neither wins by coming last.
  QTest::newRow("both states") << QStringList{"--maximized", "--minimized"} << "usage";
  QTest::newRow("no password option") << QStringList{"--password", "x"} << "usage";
  QTest::newRow("unknown option") << QStringList{"--bogus"} << "usage";
  QTest::newRow("stray argument") << QStringList{"extra"} << "usage";
  QTest::newRow("--config without value") << QStringList{"--config"} << "usage";
  // A file named with --config has to exist. The "plain" row has no settings file either, but
  // there only the default one is absent, and that is no error.
  QTest::newRow("--config file missing") << QStringList{"--config", "/nonexistent/tarvik.conf"} << "settings";
}

void TStartupTest::startOptions() {
  QFETCH(QStringList, args);
  QFETCH(QString, outcome);
  args.prepend(QStringLiteral("tarvik-sms"));

  QString got;
  // Handlers are tried in order. With the two swapped, a usage error that is also a
  // std::runtime_error would read as "settings". Other exception types are not caught here and
  // fail the test.
  try {
    const TStartOptions options = ReadStartOptions(args);
    // Any state other than these two reads as "normal".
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

// Each block spoils one setting of otherwise usable ones, and the constructor itself has to throw.
// The exception type tells the cases apart: std::invalid_argument for the code page and the
// address, ETlsError for the certificate files.
void TStartupTest::startRefusesUnusableSettings() {
  tarvik::TSettings badCodePage = DemoSettings("127.0.0.1:8080");
  badCodePage.CodePage = "NO-SUCH-CHARSET";
  QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TfrmMain{badCodePage});

  tarvik::TSettings badAddress = DemoSettings("127.0.0.1:notaport");
  QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TfrmMain{badAddress});

  tarvik::TSettings badCaFile = DemoSettings("https://127.0.0.1:8443");
  badCaFile.CaFile = "/tmp";  // a folder
  QVERIFY_THROWS_EXCEPTION(tarvik::ETlsError, TfrmMain{badCaFile});

  // What cannot be read here is the certificate file; ClientKey keeps the value DemoSettings()
  // gives it.
  tarvik::TSettings badClientKey = DemoSettings("https://127.0.0.1:8443");
  badClientKey.ClientCert = "/nonexistent/client.pem";
  QVERIFY_THROWS_EXCEPTION(tarvik::ETlsError, TfrmMain{badClientKey});

  // An empty code page is the locale's.
  tarvik::TSettings locale = DemoSettings("127.0.0.1:8080");
  locale.CodePage.clear();
  TfrmMain frm(locale);
  // Compared with the locale's own answer and not with a fixed name, so the test holds in whatever
  // locale it runs.
  QCOMPARE(frm.CodePage().Name(), tarvik::TCodePage::LocaleCharset());
}

// Exit codes: 0 when the option was answered, 2 for a usage error, 1 when the command line was
// fine but the program could not start.
void TStartupTest::programCommandLine_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<bool>("display");  // false: no display and no platform asked for
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("stdoutStart");
  QTest::addColumn<QString>("stderrHas");

  // The line break is part of the expected start, so a longer version that merely begins with the
  // same digits does not match.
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
  // Both the settings and the display are unusable here. The message has to name the file, so the
  // settings are read before the lack of a display ends the program.
  QTest::newRow("unusable settings, no display")
      << QStringList{"--config", "/nonexistent/tarvik-sms.conf"} << false << 1 << "" << "/nonexistent/tarvik-sms.conf";
}

void TStartupTest::programCommandLine() {
  QFETCH(QStringList, args);
  QFETCH(bool, display);
  QFETCH(int, exitCode);
  QFETCH(QString, stdoutStart);
  QFETCH(QString, stderrHas);

  // With display false nothing is added, and RunProgram() has already taken the display variables
  // out.
  const TRun run = RunProgram(args, display ? QStringList{"QT_QPA_PLATFORM=offscreen"} : QStringList{});
  QVERIFY2(run.ExitCode == exitCode, qPrintable(run.Err));
  QVERIFY2(stdoutStart.isEmpty() || run.Out.startsWith(stdoutStart), qPrintable(run.Out));
  // An empty stderrHas is contained in any text, so rows that leave it empty do not check the
  // error output.
  QVERIFY2(run.Err.contains(stderrHas), qPrintable(run.Err));
}

void TStartupTest::platformFailureLine_data() {
  QTest::addColumn<QStringList>("messages");  // "CATEGORY|TEXT", as Qt 6 words them
  QTest::addColumn<QString>("display");
  QTest::addColumn<QString>("waylandDisplay");
  QTest::addColumn<QString>("line");

  const QString waylandMissing = QStringLiteral("qt.qpa.plugin|Could not find the Qt platform plugin \"wayland\" in \"\"");
  const QString xcbNotLoaded =
      QStringLiteral("qt.qpa.plugin|Could not load the Qt platform plugin \"xcb\" in \"\" even though it was found.");
  const QString xcbNoServer = QStringLiteral("qt.qpa.xcb|could not connect to display :99");
  const QString waylandMissingLine = QStringLiteral(
      "Qt's Wayland platform plugin is not installed (install the qt6-wayland package, or use X11 with "
      "QT_QPA_PLATFORM=xcb)");
  const QString noServerLine = QStringLiteral(
      "the X display :99 cannot be reached (no X server runs there or it refuses this user; is DISPLAY right?)");

  QTest::newRow("the Wayland plugin missing") << QStringList{waylandMissing} << "" << "wayland-0" << waylandMissingLine;
  // Two messages about one plugin give one cause. The line from qt.qpa.xcb says why, so it decides
  // the text, and the general "could not load" adds nothing.
  QTest::newRow("an X display without a server") << QStringList{xcbNoServer, xcbNotLoaded} << ":99" << ""
                                                  << noServerLine;
  // The message ends where the display's name would stand, and that turns the cause from an
  // unreachable display into a missing DISPLAY.
  QTest::newRow("X asked for, DISPLAY not set")
      << QStringList{QStringLiteral("qt.qpa.xcb|could not connect to display "), xcbNotLoaded} << "" << ""
      << "no X display to open the window on (DISPLAY is not set)";
  // Without a qt.qpa.xcb message the reason is unknown, so the line names the display from DISPLAY
  // and says how to learn more.
  QTest::newRow("the X plugin failing otherwise") << QStringList{xcbNotLoaded} << ":0" << ""
                                                  << "Qt's X11 platform plugin could not start on the display :0 "
                                                     "(QT_DEBUG_PLUGINS=1 shows why)";
  QTest::newRow("the X plugin missing")
      << QStringList{QStringLiteral("qt.qpa.plugin|Could not find the Qt platform plugin \"xcb\" in \"\"")} << ":0" << ""
      << "Qt's X11 platform plugin is not installed (install the libqt6gui6 package)";
  QTest::newRow("a Wayland display without a compositor")
      << QStringList{QStringLiteral("qt.qpa.wayland|Failed to create wl_display (No such file or directory)"),
                     QStringLiteral("qt.qpa.plugin|Could not load the Qt platform plugin \"wayland\" in \"\" even though it was found.")}
      << "" << "wayland-9"
      << "the Wayland display wayland-9 cannot be reached (is the compositor running? is WAYLAND_DISPLAY right?)";
  // The name is given back in lower case, "Bogus" as "bogus", and the installed plugins come from
  // the list at the end of kFatal.
  QTest::newRow("no such plugin")
      << QStringList{QStringLiteral("qt.qpa.plugin|Could not find the Qt platform plugin \"Bogus\" in \"\"")} << ":0" << ""
      << "Qt has no platform plugin \"bogus\" (installed: minimal, offscreen, xcb)";
  // Four messages but two causes: the repeated Wayland message adds no second part, and the parts
  // are joined with "; " in the order they first came.
  QTest::newRow("each plugin tried, in order, once")
      << QStringList{waylandMissing, xcbNoServer, xcbNotLoaded, waylandMissing} << ":99" << "wayland-0"
      << waylandMissingLine + "; " + noServerLine;
  QTest::newRow("other messages pass by") << QStringList{QStringLiteral("qt.qpa.fonts|no fonts"), waylandMissing}
                                          << "" << "" << waylandMissingLine;
  // With no message to go by, the text is kFatal up to its first line break, without the plugin
  // list.
  QTest::newRow("no plugin named: Qt's first line")
      << QStringList{} << ":0" << ""
      << "This application failed to start because no Qt platform plugin could be initialized. Reinstalling the "
         "application may fix this problem.";
}

void TStartupTest::platformFailureLine() {
  QFETCH(QStringList, messages);
  QFETCH(QString, display);
  QFETCH(QString, waylandDisplay);
  std::vector<TPlatformMessage> said;
  for (const QString& message : messages) {
    // Split at the first bar: "qt.qpa.fonts|no fonts" gives the category "qt.qpa.fonts" and the
    // text "no fonts".
    const qsizetype bar = message.indexOf(u'|');
    said.push_back({message.left(bar).toStdString(), message.mid(bar + 1).toStdString()});
  }
  const std::string fatal = kFatal.toStdString();
  QTEST(QString::fromStdString(DescribePlatformFailure(said, fatal, {display.toStdString(), waylandDisplay.toStdString()})),
        "line");
  // Nothing to go on at all.
  QCOMPARE(DescribePlatformFailure({}, "", {}), std::string("no Qt platform plugin could start"));
}

void TStartupTest::windowSystemCannotStart_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QStringList>("env");
  QTest::addColumn<QString>("says");

  const QString display = FreeXDisplay();
  QVERIFY(!display.isEmpty());
  // An empty settings file, named outright, so that the settings are accepted and the failure
  // comes from the window system.
  const QStringList none{"--config", "/dev/null"};
  QTest::newRow("an X display without a server")
      << none << QStringList{"DISPLAY=" + display} << "the X display " + display + " cannot be reached";
  // The Wayland plugin is a package of its own; when it is installed, the
  // display it is given has no compositor.
  QTest::newRow("the Wayland platform")
      << none << QStringList{"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=tarvik-no-such-display"}
      << (WaylandPluginInstalled() ? "the Wayland display tarvik-no-such-display cannot be reached"
                                   : "Qt's Wayland platform plugin is not installed (install the qt6-wayland package");
  // The expected text is sought anywhere in the line, so it is found whether or not a part about
  // Wayland stands before it.
  QTest::newRow("a Wayland session, no plugin or no compositor, no X")
      << none << QStringList{"WAYLAND_DISPLAY=tarvik-no-such-display"} << "no X display to open the window on";
  QTest::newRow("X asked for, DISPLAY not set")
      << none << QStringList{"QT_QPA_PLATFORM=xcb"} << "no X display to open the window on (DISPLAY is not set)";
  QTest::newRow("no such platform") << none << QStringList{"QT_QPA_PLATFORM=no-such-platform"}
                                    << "Qt has no platform plugin \"no-such-platform\"";
  // Here the plugin's name can come only from the command line, as RunProgram() removes
  // QT_QPA_PLATFORM and this row does not set it again.
  QTest::newRow("-platform on the command line")
      << QStringList{"-platform", "no-such-platform", "--config", "/dev/null"} << QStringList{"DISPLAY=" + display}
      << "Qt has no platform plugin \"no-such-platform\"";
}

void TStartupTest::windowSystemCannotStart() {
  QFETCH(QStringList, args);
  QFETCH(QStringList, env);
  QFETCH(QString, says);
  // A runtime folder of its own, so that nothing reaches a real compositor.
  QTemporaryDir runtime;
  QVERIFY(runtime.isValid());
  // A relative WAYLAND_DISPLAY is looked up in this folder. RunProgram() inserts `env` last, so
  // the empty folder replaces the session's real one.
  env.append("XDG_RUNTIME_DIR=" + runtime.path());

  const TRun run = RunProgram(args, env);
  // One line, not Qt's abort (134) after its lines about plugins.
  QVERIFY2(run.ExitCode == 1, qPrintable(QString::number(run.ExitCode) + ": " + run.Err));
  QVERIFY2(run.Err.startsWith(QStringLiteral("tarvik-sms: cannot open the window: ")), qPrintable(run.Err));
  // Exactly one line break, and at the very end: Qt's own messages must not show beside the
  // program's line.
  QVERIFY2(run.Err.count(u'\n') == 1 && run.Err.endsWith(u'\n'), qPrintable(run.Err));
  QVERIFY2(run.Err.contains(says), qPrintable(run.Err));
  QVERIFY(run.Out.isEmpty());
}

TARVIK_WINDOW_TEST_MAIN(TStartupTest)

#include "startup_test.moc"
