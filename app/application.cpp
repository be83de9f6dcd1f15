// SPDX-License-Identifier: Apache-2.0
#include "app/application.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <QIconEngine>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QResource>
#include <QSysInfo>
#include <QStyle>
#include <QStyleOption>

#include <png.h>

#include <cstdio>
#include <map>
#include <utility>

#include "send/config.h"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION "0"
#endif

TStartOptions ReadStartOptions(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Sends an SMS through the gateway's HTTP send interface."));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Shows this help and exits."));
  const QCommandLineOption version(QStringLiteral("version"),
                                   QStringLiteral("Shows the version and exits."));
  const QCommandLineOption config(QStringLiteral("config"),
                                  QStringLiteral("Reads the settings from FILE (default: %1).")
                                      .arg(QString::fromStdString(tarvik::DefaultSettingsPath())),
                                  QStringLiteral("FILE"));
  const QCommandLineOption gateway(QStringLiteral("gateway"),
                                   QStringLiteral("The gateway's address: HOST[:PORT] or http://HOST[:PORT] "
                                                  "(port 80 when left out), or https://HOST[:PORT] "
                                                  "(port 443); HOST is a name, an IPv4 address or an "
                                                  "IPv6 address in brackets, and /sdk/send may follow."),
                                   QStringLiteral("ADDRESS"));
  const QCommandLineOption user(QStringLiteral("user"),
                                QStringLiteral("The account name the window starts with."),
                                QStringLiteral("NAME"));
  const QCommandLineOption tel(QStringLiteral("tel"),
                               QStringLiteral("The recipients the window starts with."),
                               QStringLiteral("NUMBERS"));
  const QCommandLineOption maximized(QStringLiteral("maximized"),
                                     QStringLiteral("Shows the window maximised."));
  const QCommandLineOption minimized(QStringLiteral("minimized"),
                                     QStringLiteral("Shows the window minimised."));
  for (const auto& option : {help, version, config, gateway, user, tel, maximized, minimized})
    parser.addOption(option);

  if (!parser.parse(arguments)) throw tarvik::EUsageError(parser.errorText().toStdString());
  if (!parser.positionalArguments().isEmpty())
    throw tarvik::EUsageError("Unexpected argument '" + parser.positionalArguments().first().toStdString() + "'.");

  TStartOptions options;
  if (parser.isSet(help)) {
    options.Action = TStartOptions::TAction::Help;
    options.Text = parser.helpText();
    return options;
  }
  if (parser.isSet(version)) {
    options.Action = TStartOptions::TAction::Version;
    options.Text = QStringLiteral("tarvik-sms " TARVIK_VERSION "\n");
    return options;
  }
  if (parser.isSet(maximized) && parser.isSet(minimized))
    throw tarvik::EUsageError("--maximized and --minimized exclude each other.");

  // The same settings as the sender's (send/config.h); the window checks
  // them when it is made.
  tarvik::TConfigOverrides overrides;
  if (parser.isSet(config)) overrides.Config = parser.value(config).toStdString();
  if (parser.isSet(gateway)) overrides.Gateway = parser.value(gateway).toStdString();
  if (parser.isSet(user)) overrides.User = parser.value(user).toStdString();
  if (parser.isSet(tel)) overrides.Tel = parser.value(tel).toStdString();
  options.Settings = tarvik::SettingsWithOverrides(overrides, &options.Warnings);
  if (parser.isSet(maximized)) options.FirstShow = Qt::WindowMaximized;
  if (parser.isSet(minimized)) options.FirstShow = Qt::WindowMinimized;
  return options;
}

TApplication::TApplication(int& argc, char** argv)
    : QApplication(argc, argv),
      // The file that runs, as the system names it (symbolic links resolved).
      title_(TitleFromExecutable(applicationFilePath())) {
  setApplicationVersion(QStringLiteral(TARVIK_VERSION));
  // No display name: Qt would append it to every window title.  The icon
  // comes with the first frame (SetProgramIcon).
}

TApplication* TApplication::Instance() {
  return qobject_cast<TApplication*>(QCoreApplication::instance());
}

namespace {

// One PNG resource decoded with libpng.  Qt's image reader would do the
// same, but its first use scans every image format plugin, which costs
// more at start-up than decoding all four icon sizes.
QImage DecodePngResource(const QString& path) {
  const QResource resource(path);
  const QByteArray bytes = resource.uncompressedData();
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.constData(), std::size_t(bytes.size()))) return {};
  // QImage::Format_ARGB32 is one 0xAARRGGBB word per pixel.
  png.format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  QImage image(int(png.width), int(png.height), QImage::Format_ARGB32);
  if (image.isNull() ||
      !png_image_finish_read(&png, nullptr, image.bits(), png_int_32(image.bytesPerLine()), nullptr)) {
    png_image_free(&png);
    return {};
  }
  return image;
}

// The program's icon from its PNG resources, each size decoded only when it
// is first asked for (QIcon::addFile decodes every file at once, before any
// window exists).
class TLazyPngIconEngine : public QIconEngine {
 public:
  explicit TLazyPngIconEngine(QList<int> sizes) : sizes_(std::move(sizes)) {}

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (int size : sizes_) sizes.append(QSize(size, size));
    return sizes;
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = qMin(bestSize(size), qMin(size.width(), size.height()));
    return QSize(side, side);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const int best = bestSize(size);
    QPixmap& cached = pixmaps_[best];
    if (cached.isNull())
      cached = QPixmap::fromImage(DecodePngResource(QStringLiteral(":/icons/tarvik-sms-%1.png").arg(best)));
    QPixmap result = cached;
    if (result.size() != actualSize(size, mode, state))
      result = result.scaled(actualSize(size, mode, state), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (mode == QIcon::Disabled) {
      QStyleOption option;
      result = QApplication::style()->generatedIconPixmap(QIcon::Disabled, result, &option);
    }
    return result;
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painter->drawPixmap(rect, pixmap(rect.size() * painter->device()->devicePixelRatio(), mode, state));
  }
  QIconEngine* clone() const override { return new TLazyPngIconEngine(*this); }
  QString key() const override { return QStringLiteral("TLazyPngIconEngine"); }

 private:
  // The smallest size that covers the request, else the largest.
  int bestSize(const QSize& size) const {
    const int wanted = qMax(size.width(), size.height());
    for (int side : sizes_)
      if (side >= wanted) return side;
    return sizes_.back();
  }

  QList<int> sizes_;  // ascending
  std::map<int, QPixmap> pixmaps_;
};

}  // namespace

QIcon TApplication::ProgramIcon() {
  // The sizes a window manager draws a window's icon at.  The window system
  // takes every size offered, when the first window is created; launchers
  // and task switchers take the larger ones from the installed icon theme
  // through the desktop entry.
  return QIcon(new TLazyPngIconEngine({16, 32, 48, 64}));
}

QString TApplication::TitleFromExecutable(const QString& path) {
  // completeBaseName drops the last extension only: "a.b.exe" -> "a.b".
  const QString name = QFileInfo(path).completeBaseName();
  if (name.isEmpty()) return name;
  const qsizetype first = name.front().isHighSurrogate() && name.size() > 1 ? 2 : 1;
  return name.left(first) + name.mid(first).toLower();
}

QString TApplication::ReportText(const QString& message) {
  // The test is on the last character's code point; for a character above
  // U+007F its first byte in any ASCII-compatible code page is above 0x2E too.
  if (!message.isEmpty() && message.back().unicode() > 0x2E) return message + u'.';
  return message;
}

void TApplication::HandleException(const std::exception& e) {
  ShowException(QString::fromUtf8(e.what()));
}

void TApplication::ShowException(const QString& message) {
  if (OnErrorReport) {
    OnErrorReport(title_, ReportText(message));
    return;
  }
  std::unique_ptr<QMessageBox> box = CreateErrorBox(message, activeWindow());
  box->exec();
}

std::unique_ptr<QMessageBox> TApplication::CreateErrorBox(const QString& message,
                                                          QWidget* parent) const {
  QString text = ReportText(message);
  // Socket errors put CR LF between number and text: one line break.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, title_, text, QMessageBox::Ok, parent);
  // A status line is the gateway's text: never read it as markup.
  box->setTextFormat(Qt::PlainText);
  return box;
}
