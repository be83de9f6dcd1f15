// SPDX-License-Identifier: Apache-2.0
// tarvik-sms: start-up.  The application object first (it takes Qt's own
// options such as -platform, -style and -geometry out of the arguments),
// then the settings and our options, then the window and the event loop.
// Where there is no display, the application object runs on the offscreen
// platform, so that a usage error, --help and --version still answer; only
// opening the window then fails.  A display that cannot be reached or a
// platform plugin that is missing ends the start with one line and exit
// status 1 (app/platform_start.h), not with Qt's abort.

#include <new>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <QTimer>
#include <QtGlobal>

#include "app/application.h"
#include "app/main_window.h"
#include "app/platform_start.h"
#include "base/wipe.h"
#include "send/process.h"

namespace {

// --help and --version print and exit: they must work without a display.
bool AsksOnlyForText(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help" || arg == "-help" || arg == "--version") return true;
  }
  return false;
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// No platform asked for and nothing to show a window on: Qt's default
// platform would abort the program before a single option is read.
bool HasNoDisplay(int argc, char** argv) {
  if (IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY")) return false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "-platform" || arg == "--platform" || arg.starts_with("-platform=") ||
        arg.starts_with("--platform="))
      return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  // The window holds the password and its digest: no core file, no ptrace.
  tarvik::MakeProcessNonDumpable();

  // Printing needs no screen: the offscreen platform is always there.  An
  // explicit -platform option still wins.
  const bool noDisplay = HasNoDisplay(argc, argv);
  if (noDisplay || AsksOnlyForText(argc, argv)) qputenv("QT_QPA_PLATFORM", "offscreen");

  std::optional<TApplication> application;
  {
    const TPlatformStartGuard guard("tarvik-sms");
    application.emplace(argc, argv);
  }
  TApplication& app = *application;
  // The desktop entry's name (packaging/), which is also the AppStream id.
  app.setDesktopFileName(QStringLiteral("invalid.example.tarvik_sms"));

  TStartOptions options;
  try {
    options = ReadStartOptions(app.arguments());
  } catch (const tarvik::EUsageError& e) {
    std::fprintf(stderr, "tarvik-sms: %s\nTry 'tarvik-sms --help'.\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    // A settings file that cannot be used: say so where the user looks (a
    // box on the offscreen platform would wait for a click nobody can give).
    std::fprintf(stderr, "tarvik-sms: %s\n", e.what());
    if (!noDisplay) {
      app.SetProgramIcon();
      app.HandleException(e);
    }
    return 1;
  }
  if (options.Action != TStartOptions::TAction::Run) {
    std::fputs(options.Text.toLocal8Bit().constData(), stdout);
    return 0;
  }
  for (const std::string& warning : options.Warnings)
    std::fprintf(stderr, "tarvik-sms: warning: %s\n", warning.c_str());
  if (noDisplay) {
    tarvik::Wipe(options.Settings.Password);
    std::fputs("tarvik-sms: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set; "
               "start it from a desktop session)\n", stderr);
    return 1;
  }

  // A gateway address or code page that does not work would fail every
  // send: refuse to start instead.
  std::unique_ptr<TfrmMain> frmMain;
  try {
    frmMain = std::make_unique<TfrmMain>(options.Settings);
    // The password field holds its own copy.
    tarvik::Wipe(options.Settings.Password);
  } catch (const std::exception& e) {
    tarvik::Wipe(options.Settings.Password);
    std::fprintf(stderr, "tarvik-sms: %s\n", e.what());
    app.SetProgramIcon();
    app.HandleException(e);
    return 1;
  }

  switch (options.FirstShow) {
    case Qt::WindowMaximized: frmMain->showMaximized(); break;
    case Qt::WindowMinimized: frmMain->showMinimized(); break;
    default: frmMain->show(); break;
  }
  // Once the window is on its way to the screen.
  QTimer::singleShot(0, &app, [&app] { app.SetProgramIcon(); });
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("tarvik-sms: out of memory\n", stderr);
    return 1;
  }
}
