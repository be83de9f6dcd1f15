// SPDX-License-Identifier: Apache-2.0
// The application object: the program's title and icon, its start options,
// and the default error report that every failure leaving a command ends in.
#pragma once

#include <QApplication>
#include <QIcon>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/usage_error.h"
#include "send/settings.h"

class QMessageBox;

// What the command line asked for, with the settings file already applied.
struct TStartOptions {
  enum class TAction { Run, Help, Version };
  TAction Action = TAction::Run;
  QString Text;  // the help or version text for Help and Version
  tarvik::TSettings Settings;
  Qt::WindowState FirstShow = Qt::WindowNoState;  // or WindowMaximized / WindowMinimized
  std::vector<std::string> Warnings;
};

// Parses the program's own options (QApplication has taken its standard
// ones out already) and reads the settings file: --config FILE, which must
// exist, or the default file, which may be missing.  Throws EUsageError for
// a bad command line and std::runtime_error for a bad settings file.
TStartOptions ReadStartOptions(const QStringList& arguments);

class TApplication : public QApplication {
  Q_OBJECT

 public:
  TApplication(int& argc, char** argv);

  // The running TApplication, or nullptr when the program's application
  // object is of another class.
  static TApplication* Instance();

  // The program's icon at 16, 32, 48 and 64 pixels, each size decoded when
  // it is first used.
  static QIcon ProgramIcon();
  // Sets the program's icon for every window, once.  Start-up does it after
  // the main window's first showing: the window system takes every size at
  // once, and decoding them is not needed to draw the window.
  void SetProgramIcon() { setWindowIcon(ProgramIcon()); }

  // The executable's file name without its folder and its last extension,
  // the first character unchanged and the rest in lower case.
  static QString TitleFromExecutable(const QString& path);
  // The message with "." appended unless it is empty or already ends in a
  // character up to U+002E (such as ".", "!", "," or ")").
  static QString ReportText(const QString& message);

  // Labels the error report's box; taken from the running executable.
  const QString& Title() const { return title_; }
  void SetTitle(const QString& title) { title_ = title; }

  // The default error report: what a failure that leaves a command ends in.
  void HandleException(const std::exception& e);
  void ShowException(const QString& message);

  // The report's modal box, built but not shown.
  std::unique_ptr<QMessageBox> CreateErrorBox(const QString& message, QWidget* parent = nullptr) const;

  // When set, ShowException hands the caption and the text here instead of
  // showing the modal box, so that tests are not blocked by it.
  std::function<void(const QString& caption, const QString& text)> OnErrorReport;

 private:
  QString title_;
};
