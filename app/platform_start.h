// SPDX-License-Identifier: Apache-2.0
// The window system's start, made to fail with one line instead of an
// abort.
//
// QGuiApplication's constructor starts a platform plugin (xcb for X11,
// wayland, ...); when none of the ones it tries can start, Qt reports a
// fatal message and aborts the process (status 134) after several lines
// about plugins.  Which plugins Qt tries depends on its version and on
// QT_QPA_PLATFORM, -platform, DISPLAY, WAYLAND_DISPLAY and
// XDG_SESSION_TYPE, so the program does not guess beforehand: while the
// application object is constructed, a message handler holds back Qt's
// platform messages.  A fatal one there ends the program with exit status
// 1 and one line naming what is missing and how to get it; otherwise the
// held-back messages are let through once the construction is over, as Qt
// would have printed them.
#pragma once

#include <QtGlobal>

#include <string>
#include <vector>

// One of Qt's messages while the platform started.
struct TPlatformMessage {
  std::string Category;  // "qt.qpa.plugin", "qt.qpa.xcb", ...
  std::string Text;
};

// The environment the platform was started in, as far as the line uses it.
struct TDisplayEnvironment {
  std::string Display;         // DISPLAY
  std::string WaylandDisplay;  // WAYLAND_DISPLAY
};

// The line (without the program's name and the line break) for a start
// that failed: `messages` are Qt's platform messages before the fatal one,
// `fatal` is the fatal one's text.  Each plugin that Qt tried gets its
// reason, in the order tried, for example
//   Qt's Wayland platform plugin is not installed (install the qt6-wayland
//   package, or use X11 with QT_QPA_PLATFORM=xcb)
//   the X display :99 cannot be reached (no X server runs there; is DISPLAY right?)
std::string DescribePlatformFailure(const std::vector<TPlatformMessage>& messages, const std::string& fatal,
                                    const TDisplayEnvironment& environment);

// Holds back Qt's platform messages from its construction until its
// destruction; a fatal message in between prints "PROGRAM: cannot open the
// window: ..." and exits with status 1.  One at a time, on the main thread,
// around the application object's construction only.
class TPlatformStartGuard {
 public:
  explicit TPlatformStartGuard(const char* program);
  ~TPlatformStartGuard();
  TPlatformStartGuard(const TPlatformStartGuard&) = delete;
  TPlatformStartGuard& operator=(const TPlatformStartGuard&) = delete;

 private:
  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

  QtMessageHandler previous_ = nullptr;
};
