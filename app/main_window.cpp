#include "app/main_window.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdio>

#include "app/application.h"
#include "send/send_core.h"

namespace {

constexpr int kClientWidth = 518;
constexpr int kClientHeight = 259;
constexpr int kPanelHeight = 73;
constexpr int kStatusHeight = 19;

// The password field shows "*" for every character, as the style's default
// mask (a bullet on most styles) would not.
class TStarMaskStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The memo's text as typed: toPlainText would turn non-breaking spaces into
// spaces.  Paragraph and line separators become LF.
QString MemoText(const QPlainTextEdit* memo) {
  QString text = memo->document()->toRawText();
  text.replace(QChar::ParagraphSeparator, u'\n');
  text.replace(QChar::LineSeparator, u'\n');
  return text;
}

// A family at the largest pixel size whose text height (ascent plus
// descent) is at most `cellHeight`: the design gives these fonts by their
// cell height, not their em size.
QFont FontOfCellHeight(const QString& family, int cellHeight) {
  QFont font(family);
  int pixels = cellHeight;
  font.setPixelSize(pixels);
  while (pixels > 1 && QFontMetrics(font).height() > cellHeight) font.setPixelSize(--pixels);
  return font;
}

// Disables the button and shows the wait cursor over the whole program;
// undoes both on every way out of the send.
class TBusyGuard {
 public:
  explicit TBusyGuard(QPushButton* button) : button_(button) {
    // A focused control that gets disabled leaves the window with no focus,
    // rather than handing it on to the next control.
    if (button_->hasFocus()) button_->clearFocus();
    button_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The exchange blocks the event loop: show both changes before it.
    if (button_->isVisible()) button_->repaint();
    QGuiApplication::sync();
  }
  ~TBusyGuard() {
    button_->setEnabled(true);
    QApplication::restoreOverrideCursor();
  }
  TBusyGuard(const TBusyGuard&) = delete;
  TBusyGuard& operator=(const TBusyGuard&) = delete;

 private:
  QPushButton* button_;
};

}  // namespace

TfrmMain::TfrmMain(const tarvik::TSettings& settings, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      endpoint_(tarvik::SendEndpoint(tarvik::ParseGatewayAddress(settings.GatewayAddress))),
      codePage_(settings.CodePage.empty() ? tarvik::TCodePage::LocaleCharset() : settings.CodePage) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("TarvikHTTP通讯协议_demo"));
  setWindowIcon(TApplication::ProgramIcon());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  setMinimumSize(0, 0);

  // The design font is the classic 8-point dialog font: the system's own
  // family at 8 points stands in for it.
  QFont windowFont = QApplication::font();
  windowFont.setPointSizeF(8);
  setFont(windowFont);
  scale_ = QFontMetrics(windowFont).height() / double(kDesignTextHeight);
  const QFont arial = FontOfCellHeight(QStringLiteral("Arial"), scaled(14));

  auto blackText = [](QWidget* w) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::Text, Qt::black);
    w->setPalette(palette);
  };
  auto place = [this](QWidget* w, int left, int top, int width, int height) {
    w->setGeometry(scaled(left), scaled(top), scaled(width), scaled(height));
  };

  Label1 = new QLabel(QStringLiteral("用户名："), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  place(Label1, 5, 12, 48, 13);

  Label2 = new QLabel(QStringLiteral("密码："), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  place(Label2, 17, 43, 36, 13);
  for (QLabel* label : {Label1, Label2}) {
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextFormat(Qt::PlainText);
    label->setFocusPolicy(Qt::NoFocus);
  }

  edtUserName = new QLineEdit(QString::fromStdString(settings.UserName), this);
  edtUserName->setObjectName(QStringLiteral("edtUserName"));
  edtUserName->setFont(arial);
  blackText(edtUserName);
  place(edtUserName, 62, 8, 122, 22);

  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);
  Panel1->setBackgroundRole(QPalette::Button);
  Panel1->setAutoFillBackground(true);

  btnSendSms = new QPushButton(QStringLiteral("发送短信[&L]"), Panel1);
  btnSendSms->setObjectName(QStringLiteral("btnSendSms"));
  // Alt+L is the window's shortcut below, which clicks without taking the
  // focus; the button's own mnemonic would move the focus to it.
  btnSendSms->setShortcut(QKeySequence());
  btnSendSms->setAutoDefault(false);
  btnSendSms->setDefault(false);
  btnSendSms->installEventFilter(this);
  place(btnSendSms, 17, 32, 104, 25);
  connect(btnSendSms, &QPushButton::clicked, this, &TfrmMain::sendSmsClicked);

  mmoSmsCon = new QPlainTextEdit(QStringLiteral("短信内容\n"), this);
  mmoSmsCon->setObjectName(QStringLiteral("mmoSmsCon"));
  mmoSmsCon->setFont(arial);
  blackText(mmoSmsCon);
  mmoSmsCon->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoSmsCon->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmoSmsCon->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mmoSmsCon->setTabChangesFocus(true);
  place(mmoSmsCon, 194, 33, 150, 125);

  edtTel = new QLineEdit(QString::fromStdString(settings.Tel), this);
  edtTel->setObjectName(QStringLiteral("edtTel"));
  place(edtTel, 190, 8, 156, 21);

  statDisplay = new QStatusBar(this);
  statDisplay->setObjectName(QStringLiteral("statDisplay"));
  statDisplay->setSizeGripEnabled(true);
  statDisplay->setFocusPolicy(Qt::NoFocus);
  auto* statPanel = new QLabel(statDisplay);
  statPanel->setObjectName(QStringLiteral("statDisplayPanel"));
  // Drawn as a sunken box: the style draws no frame around an empty item.
  statPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  statPanel->setFixedWidth(scaled(50));
  statDisplay->addWidget(statPanel);

  edtPassword = new QLineEdit(QString::fromStdString(settings.Password), this);
  edtPassword->setObjectName(QStringLiteral("edtPassword"));
  auto* starStyle = new TStarMaskStyle;
  starStyle->setParent(edtPassword);
  edtPassword->setStyle(starStyle);
  edtPassword->setEchoMode(QLineEdit::Password);
  place(edtPassword, 62, 39, 121, 21);

  mmoDisplay = new QPlainTextEdit(QStringLiteral("mmoDisplay\n"), this);
  mmoDisplay->setObjectName(QStringLiteral("mmoDisplay"));
  mmoDisplay->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmoDisplay->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmoDisplay->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mmoDisplay->setTabChangesFocus(true);
  place(mmoDisplay, 152, 184, 353, 57);
  // In front of the panel's right part and the status bar's top pixel.
  mmoDisplay->raise();

  setTabOrder(edtUserName, edtTel);
  setTabOrder(edtTel, mmoSmsCon);
  setTabOrder(mmoSmsCon, edtPassword);
  setTabOrder(edtPassword, btnSendSms);
  setTabOrder(btnSendSms, mmoDisplay);

  auto* sendShortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_L), this);
  sendShortcut->setContext(Qt::WindowShortcut);
  connect(sendShortcut, &QShortcut::activated, btnSendSms, &QPushButton::click);

  // Client area at the design size, centred on the screen for the first
  // showing; later showings keep wherever the user moved it.
  QRect client(0, 0, scaled(kClientWidth), scaled(kClientHeight));
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    client.moveCenter(screen->availableGeometry().center());
  setGeometry(client);
  layoutBottom();

  edtUserName->setFocus(Qt::OtherFocusReason);
  edtUserName->selectAll();
}

TfrmMain::~TfrmMain() = default;

int TfrmMain::scaled(int designPixels) const { return qRound(designPixels * scale_); }

void TfrmMain::layoutBottom() {
  // Status bar at the bottom edge, the panel directly above it, both the
  // full width; everything else keeps its place and size.
  const int statusHeight = scaled(kStatusHeight);
  const int panelHeight = scaled(kPanelHeight);
  statDisplay->setGeometry(0, height() - statusHeight, width(), statusHeight);
  Panel1->setGeometry(0, height() - statusHeight - panelHeight, width(), panelHeight);
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutBottom();
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  // Enter on the focused button presses it, as Space does; a button outside
  // a dialog ignores Enter otherwise.
  if (watched == btnSendSms && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
      if (!key->isAutoRepeat()) btnSendSms->click();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmMain::sendSmsClicked() {
  // A failure must not unwind through Qt's signal delivery: it ends here, in
  // the application's error report, and the window carries on.
  try {
    btnSendSmsClick();
  } catch (const std::exception& e) {
    if (TApplication* app = TApplication::Instance())
      app->HandleException(e);
    else
      std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    const std::runtime_error unknown("Unknown failure");
    if (TApplication* app = TApplication::Instance())
      app->HandleException(unknown);
    else
      std::fprintf(stderr, "%s\n", unknown.what());
  }
}

void TfrmMain::btnSendSmsClick() {
  tarvik::TFieldList fields;  // declared first: discarded after the guard has run
  const TBusyGuard busy(btnSendSms);

  if (tarvik::TrimControls(Utf8(edtTel->text())).empty()) return;
  if (tarvik::TrimControls(Utf8(MemoText(mmoSmsCon))).empty()) return;

  // Each value is read from its control as its line is built.
  fields.push_back(tarvik::AccNameLine(Utf8(edtUserName->text()), codePage_));
  fields.push_back(tarvik::AccPwdLine(Utf8(edtPassword->text()), codePage_));
  fields.push_back(tarvik::ContentLine(Utf8(MemoText(mmoSmsCon))));
  fields.push_back(tarvik::AimcodesLine(Utf8(edtTel->text()), codePage_));
  fields.emplace_back(tarvik::kDataTypeLine);

  const std::string body = IdHTTP.PostForm(endpoint_, fields);
  appendLogLine(tarvik::ReplyLogLine(body));

  IdHTTP.CloseConnection();
  IdHTTP.ResetRequest();
  edtTel->clear();
  mmoSmsCon->clear();
}

void TfrmMain::appendLogLine(const std::string& line) {
  QString text = QString::fromUtf8(line);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  // Only the log's last character decides how the line is joined on.
  const std::string tail = Utf8(MemoText(mmoDisplay).right(1));
  const std::string insert = tarvik::LogAppendText(tail, Utf8(text), "\n");

  // A cursor of our own: the user's caret and selection stay where they are.
  QTextCursor end(mmoDisplay->document());
  end.movePosition(QTextCursor::End);
  end.insertText(QString::fromUtf8(insert));
  // The log has no scroll bars; still bring the new line into view.
  QScrollBar* bar = mmoDisplay->verticalScrollBar();
  bar->setValue(bar->maximum());
}
