// SPDX-License-Identifier: Apache-2.0
#include "app/platform_start.h"

#include <QString>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Collects Qt's platform plugin messages during startup and turns a fatal one into a single line
// on stderr. The guard's constructor installs Handle, which queues qt.qpa.* messages in heldBack.
// From there either a fatal message makes Handle pass the queue and the environment to
// DescribePlatformFailure and exit, or the destructor restores the former handler and replays the
// queue. Handle has no object of its own, so it reaches the guard through the file-level
// variables, which no lock protects. DescribePlatformFailure works from its arguments alone.
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string Lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The plugin a "Could not find / Could not load the Qt platform plugin
// "NAME" ..." message is about; empty for another message.
std::string PluginNamed(std::string_view text) {
  // The marker ends with the opening quote, so a text holding `platform plugin "XCB" in` yields
  // "xcb". Without a closing quote the result is empty and the caller skips the message.
  constexpr std::string_view kMarker = "platform plugin \"";
  const auto start = text.find(kMarker);
  if (start == std::string_view::npos) return {};
  const auto nameStart = start + kMarker.size();
  const auto end = text.find('"', nameStart);
  if (end == std::string_view::npos) return {};
  return Lower(std::string(text.substr(nameStart, end - nameStart)));
}

// "minimal, offscreen, xcb" from the fatal message's "Available platform
// plugins are: minimal, offscreen, xcb."; empty when it names none.
std::string AvailablePlugins(std::string_view fatal) {
  constexpr std::string_view kMarker = "platform plugins are: ";
  const auto start = fatal.find(kMarker);
  if (start == std::string_view::npos) return {};
  std::string_view list = fatal.substr(start + kMarker.size());
  // Without a line break find gives npos, and substr then keeps the whole rest.
  list = list.substr(0, list.find('\n'));
  while (!list.empty() && (list.back() == '.' || list.back() == ' ' || list.back() == '\r')) list.remove_suffix(1);
  return std::string(list);
}

// The category is matched as a prefix, so subcategories count as well.
bool SaidIn(const std::vector<TPlatformMessage>& messages, std::string_view categoryPrefix, std::string_view part) {
  return std::any_of(messages.begin(), messages.end(), [&](const TPlatformMessage& m) {
    return m.Category.starts_with(categoryPrefix) && Contains(m.Text, part);
  });
}

std::string Reason(const std::string& plugin, bool found, const std::vector<TPlatformMessage>& messages,
                   const std::string& fatal, const TDisplayEnvironment& env) {
  const bool wayland = plugin.starts_with("wayland");
  // A plugin that is not installed is settled first; the display checks below make sense just for
  // one that was found.
  if (!found) {
    if (wayland)
      return "Qt's Wayland platform plugin is not installed (install the qt6-wayland package, "
             "or use X11 with QT_QPA_PLATFORM=xcb)";
    if (plugin == "xcb") return "Qt's X11 platform plugin is not installed (install the libqt6gui6 package)";
    const std::string available = AvailablePlugins(fatal);
    return "Qt has no platform plugin \"" + plugin + "\"" +
           (available.empty() ? std::string() : " (installed: " + available + ")");
  }
  if (plugin == "xcb") {
    // An unset variable and an empty one both arrive here as an empty string.
    if (env.Display.empty()) return "no X display to open the window on (DISPLAY is not set)";
    if (SaidIn(messages, "qt.qpa.xcb", "could not connect to display"))
      return "the X display " + env.Display + " cannot be reached (no X server runs there or it refuses "
             "this user; is DISPLAY right?)";
    return "Qt's X11 platform plugin could not start on the display " + env.Display +
           " (QT_DEBUG_PLUGINS=1 shows why)";
  }
  if (wayland) {
    if (env.WaylandDisplay.empty()) return "no Wayland display to open the window on (WAYLAND_DISPLAY is not set)";
    if (SaidIn(messages, "qt.qpa.wayland", "wl_display"))
      return "the Wayland display " + env.WaylandDisplay + " cannot be reached (is the compositor running? "
             "is WAYLAND_DISPLAY right?)";
    return "Qt's Wayland platform plugin could not start on " + env.WaylandDisplay + " (QT_DEBUG_PLUGINS=1 shows why)";
  }
  return "Qt's platform plugin \"" + plugin + "\" could not start (QT_DEBUG_PLUGINS=1 shows why)";
}

// The guard's state, for the message handler (a plain function).
TPlatformStartGuard* active = nullptr;
// Keeps the caller's pointer, not a copy, so the text must stay valid while a fatal message can
// still arrive.
const char* activeProgram = "";
struct THeldBack {
  QtMsgType Type;
  TPlatformMessage Message;
};
// Filled by Handle, emptied by the guard's destructor; the type is kept so that the replay has the
// original severity.
std::vector<THeldBack> heldBack;

}  // namespace

std::string DescribePlatformFailure(const std::vector<TPlatformMessage>& messages, const std::string& fatal,
                                    const TDisplayEnvironment& environment) {
  // Each plugin once, in the order Qt tried them.
  std::vector<std::pair<std::string, bool>> tried;
  for (const TPlatformMessage& message : messages) {
    if (!message.Category.starts_with("qt.qpa.plugin")) continue;
    const std::string plugin = PluginNamed(message.Text);
    if (plugin.empty()) continue;
    const bool found = Contains(message.Text, "even though it was found");
    // A plugin named twice keeps its first entry, including that entry's found flag.
    if (std::none_of(tried.begin(), tried.end(), [&](const auto& t) { return t.first == plugin; }))
      tried.emplace_back(plugin, found);
  }
  // Wayland missing, then xcb found with DISPLAY empty, gives "Qt's Wayland platform plugin is not
  // installed (...); no X display to open the window on (DISPLAY is not set)".
  std::string line;
  for (const auto& [plugin, found] : tried) {
    if (!line.empty()) line += "; ";
    line += Reason(plugin, found, messages, fatal, environment);
  }
  if (line.empty()) {
    // Not a failure this knows: Qt's own first line.
    line = fatal.substr(0, fatal.find('\n'));
    if (line.empty()) line = "no Qt platform plugin could start";
  }
  return line;
}

TPlatformStartGuard::TPlatformStartGuard(const char* program) {
  active = this;
  activeProgram = program;
  previous_ = qInstallMessageHandler(&TPlatformStartGuard::Handle);
}

TPlatformStartGuard::~TPlatformStartGuard() {
  // Restored before the replay, so a message logged during the loop cannot reach Handle and grow
  // heldBack while it is being iterated.
  qInstallMessageHandler(previous_);
  active = nullptr;
  // Started after all: what Qt said on the way, as it would have said it.
  for (const THeldBack& held : heldBack) {
    // File, line and function were not kept, so the replayed context carries just the category. It
    // points into held, which lives until the clear below.
    const QMessageLogContext context(nullptr, 0, nullptr, held.Message.Category.c_str());
    previous_(held.Type, context, QString::fromStdString(held.Message.Text));
  }
  heldBack.clear();
}

void TPlatformStartGuard::Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // Qt may pass a null category, from which a string_view must not be built.
  const std::string_view category = context.category ? context.category : "";
  // Tested before the category, so a fatal message of whatever category ends the program here.
  if (type == QtFatalMsg) {
    TDisplayEnvironment environment;
    // getenv returns null for an unset variable, which must not be assigned to a std::string.
    if (const char* display = std::getenv("DISPLAY")) environment.Display = display;
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY")) environment.WaylandDisplay = wayland;
    std::vector<TPlatformMessage> messages;
    for (const THeldBack& held : heldBack) messages.push_back(held.Message);
    const std::string line = std::string(activeProgram) + ": cannot open the window: " +
                             DescribePlatformFailure(messages, text.toStdString(), environment) + "\n";
    std::fputs(line.c_str(), stderr);
    // _exit does not flush stdio buffers, so the line has to be pushed out here.
    std::fflush(stderr);
    // Nothing is held yet that needs an orderly end (the settings and the
    // password are read after the application object); Qt would abort.
    _exit(1);
  }
  if (category.starts_with("qt.qpa.")) {
    // Both strings are copied, since the context and text belong to the caller and may be gone by
    // the replay.
    heldBack.push_back({type, {std::string(category), text.toStdString()}});
    return;
  }
  // Other messages pass straight through, so they can appear ahead of platform messages that were
  // logged earlier but are still held.
  if (active != nullptr && active->previous_ != nullptr) active->previous_(type, context, text);
}
