// SPDX-License-Identifier: Apache-2.0
#include "app/main_window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QFontInfo>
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

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "app/application.h"
#include "base/wipe.h"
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
// cell height, not their em size.  The height grows with the pixel size,
// about in proportion, so the search starts from the size that
// `heightPerPixel` (another font's height over its pixel size) gives and
// nearly always ends after that size and the next; every size tried costs
// a font engine, and the one chosen is the one the controls use.
QFont FontOfCellHeight(const QString& family, int cellHeight, double heightPerPixel) {
  QFont font(family);
  const auto fits = [&](int pixels) {
    font.setPixelSize(pixels);
    return QFontMetrics(font).height() <= cellHeight;
  };
  int pixels = std::clamp(heightPerPixel > 0 ? qRound(cellHeight / heightPerPixel) : cellHeight, 1, cellHeight);
  if (fits(pixels)) {
    while (pixels < cellHeight && fits(pixels + 1)) ++pixels;
  } else {
    while (pixels > 1 && !fits(pixels - 1)) --pixels;
    pixels = std::max(pixels - 1, 1);
  }
  font.setPixelSize(pixels);
  return font;
}

// What a screen reader is told the window and its bottom strip are.  A
// top-level QWidget reads as a "filler" (Qt's Client role) rather than the
// window it is; a plain QFrame reads as a "frame" (Border), which is what a
// window is called, so the strip around the button would read as a second
// window.  The window gets the window role, the strip the role of an
// unnamed group, which screen readers pass over on the way to the button.
QAccessibleInterface* WindowAccessible(const QString& className, QObject* object) {
  if (className == u"TfrmMain") return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
  if (className == u"QFrame") {
    const auto* frm = qobject_cast<const TfrmMain*>(object->parent());
    if (frm != nullptr && object == frm->Panel1)
      return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
  }
  return nullptr;
}

// A copy of the password, or of text made from it, wiped when it has served.
class TWipedBytes {
 public:
  explicit TWipedBytes(QByteArray bytes) : bytes_(std::move(bytes)) {}
  ~TWipedBytes() {
    if (!bytes_.isEmpty()) tarvik::Wipe(bytes_.data(), std::size_t(bytes_.size()));
  }
  TWipedBytes(const TWipedBytes&) = delete;
  TWipedBytes& operator=(const TWipedBytes&) = delete;
  std::string_view View() const { return {bytes_.constData(), std::size_t(bytes_.size())}; }

 private:
  QByteArray bytes_;
};

}  // namespace

// The busy signs of a running send, undone on every way out: the button
// disabled, the wait cursor over every window of the program, the four
// inputs read-only (nothing typed meanwhile can be cleared unsent) and Esc
// armed to cancel.
class TfrmMain::TBusy {
 public:
  explicit TBusy(TfrmMain* frm) : frm_(frm) {
    // A focused control that gets disabled leaves the window with no focus,
    // rather than handing it on to the next control.
    if (frm_->btnSendSms->hasFocus()) frm_->btnSendSms->clearFocus();
    frm_->btnSendSms->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    setInputsReadOnly(true);
    frm_->cancelShortcut_->setEnabled(true);
  }
  ~TBusy() {
    frm_->cancelShortcut_->setEnabled(false);
    setInputsReadOnly(false);
    frm_->btnSendSms->setEnabled(true);
    QApplication::restoreOverrideCursor();
  }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  void setInputsReadOnly(bool readOnly) {
    frm_->edtUserName->setReadOnly(readOnly);
    frm_->edtPassword->setReadOnly(readOnly);
    frm_->edtTel->setReadOnly(readOnly);
    frm_->mmoSmsCon->setReadOnly(readOnly);
  }

  TfrmMain* frm_;
};

// One send from the hand-over to its queued call.  The worker owns the
// inputs it was handed and hands back nothing but the outcome, in the
// queued call.
struct TfrmMain::TSendJob {
  std::unique_ptr<TBusy> Busy;
  std::thread Worker;

  ~TSendJob() {
    if (Worker.joinable()) Worker.join();
  }
};

TfrmMain::TfrmMain(const tarvik::TSettings& settings, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      cancel_(std::make_shared<tarvik::TCancelToken>()) {
  // An address, code page or CA file that cannot serve would fail every
  // send: refused here, before the window is made.
  tarvik::TSenderHooks hooks;
  hooks.CancelToken = cancel_;
  sender_ = std::make_unique<tarvik::TSender>(IdHTTP, tarvik::SendConfigOf(settings), std::move(hooks));

  // Once for the program, before any control is made known to a screen reader.
  static const bool accessibleInstalled = (QAccessible::installFactory(&WindowAccessible), true);
  Q_UNUSED(accessibleInstalled);

  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("TarvikHTTP通讯协议_demo"));
  // The icon is the application's (TApplication sets it once for every window).
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  setMinimumSize(0, 0);

  // The design font is the classic 8-point dialog font: the system's own
  // family at 8 points stands in for it.
  QFont windowFont = QApplication::font();
  windowFont.setPointSizeF(8);
  setFont(windowFont);
  scale_ = QFontMetrics(windowFont).height() / double(kDesignTextHeight);
  // The window font's proportion of height to size is the first guess.
  const QFont arial = FontOfCellHeight(QStringLiteral("Arial"), scaled(14),
                                       QFontMetrics(windowFont).height() / double(QFontInfo(windowFont).pixelSize()));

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

  // Each text is set once its control has its font, size and mode: a line
  // edit lays its text out when it is set, and again for each of those.
  edtUserName = new QLineEdit(this);
  edtUserName->setObjectName(QStringLiteral("edtUserName"));
  edtUserName->setFont(arial);
  // The design's black is the text colour of the classic scheme: the
  // palette's text colour keeps it readable in a dark one too.
  place(edtUserName, 62, 8, 122, 22);
  edtUserName->setText(QString::fromStdString(settings.UserName));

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

  mmoSmsCon = new QPlainTextEdit(this);
  mmoSmsCon->setObjectName(QStringLiteral("mmoSmsCon"));
  mmoSmsCon->setFont(arial);
  mmoSmsCon->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoSmsCon->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmoSmsCon->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mmoSmsCon->setTabChangesFocus(true);
  place(mmoSmsCon, 194, 33, 150, 125);
  mmoSmsCon->setPlainText(QStringLiteral("短信内容\n"));

  edtTel = new QLineEdit(this);
  edtTel->setObjectName(QStringLiteral("edtTel"));
  place(edtTel, 190, 8, 156, 21);
  edtTel->setText(QString::fromStdString(settings.Tel));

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

  edtPassword = new QLineEdit(this);
  edtPassword->setObjectName(QStringLiteral("edtPassword"));
  auto* starStyle = new TStarMaskStyle;
  starStyle->setParent(edtPassword);
  edtPassword->setStyle(starStyle);
  edtPassword->setEchoMode(QLineEdit::Password);
  place(edtPassword, 62, 39, 121, 21);
  edtPassword->setText(QString::fromStdString(settings.Password));

  mmoDisplay = new QPlainTextEdit(this);
  mmoDisplay->setObjectName(QStringLiteral("mmoDisplay"));
  mmoDisplay->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmoDisplay->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmoDisplay->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mmoDisplay->setTabChangesFocus(true);
  place(mmoDisplay, 152, 184, 353, 57);
  mmoDisplay->setPlainText(QStringLiteral("mmoDisplay\n"));
  // In front of the panel's right part and the status bar's top pixel.
  mmoDisplay->raise();

  // What a screen reader calls each input; the captions stay as designed.
  Label1->setBuddy(edtUserName);
  Label2->setBuddy(edtPassword);
  edtUserName->setAccessibleName(QStringLiteral("用户名"));
  edtPassword->setAccessibleName(QStringLiteral("密码"));
  edtTel->setAccessibleName(QStringLiteral("收信号码"));
  // Not "短信内容", the field's start text: a reader would say it twice.
  mmoSmsCon->setAccessibleName(QStringLiteral("短信正文"));
  mmoDisplay->setAccessibleName(QStringLiteral("回复记录"));

  setTabOrder(edtUserName, edtTel);
  setTabOrder(edtTel, mmoSmsCon);
  setTabOrder(mmoSmsCon, edtPassword);
  setTabOrder(edtPassword, btnSendSms);
  setTabOrder(btnSendSms, mmoDisplay);

  auto* sendShortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_L), this);
  sendShortcut->setContext(Qt::WindowShortcut);
  connect(sendShortcut, &QShortcut::activated, btnSendSms, &QPushButton::click);
  // Armed only while a send runs (TBusy).
  cancelShortcut_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  cancelShortcut_->setContext(Qt::WindowShortcut);
  cancelShortcut_->setEnabled(false);
  connect(cancelShortcut_, &QShortcut::activated, this, &TfrmMain::CancelSend);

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

TfrmMain::~TfrmMain() {
  if (job_) {
    closing_ = true;
    cancel_->Cancel();
    job_.reset();  // joins the worker, then undoes the busy signs
  }
}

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

void TfrmMain::closeEvent(QCloseEvent* event) {
  // Closing ends the program: a running send is cancelled without a report.
  if (job_) {
    closing_ = true;
    cancel_->Cancel();
  }
  QWidget::closeEvent(event);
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

void TfrmMain::report(const std::string& message) {
  if (TApplication* app = TApplication::Instance())
    app->ShowException(QString::fromUtf8(message));
  else
    std::fprintf(stderr, "%s\n", message.c_str());
}

void TfrmMain::sendSmsClicked() {
  // A failure must not unwind through Qt's signal delivery: it ends here, in
  // the application's error report, and the window carries on.
  try {
    btnSendSmsClick();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("Unknown failure");
  }
}

void TfrmMain::btnSendSmsClick() {
  if (job_) return;  // no second send while one runs
  auto job = std::make_unique<TSendJob>();
  job->Busy = std::make_unique<TBusy>(this);

  const std::string tel = Utf8(edtTel->text());
  const std::string message = Utf8(MemoText(mmoSmsCon));
  if (tarvik::MissingInput(tel, message) != tarvik::TMissingInput::None) return;

  // The four inputs, UTF-8 as typed, for the sender to build the lines from
  // on the worker.  The password goes on the heap from the start, so that
  // handing it over moves it rather than leaving a copy behind.
  tarvik::TSendInput input;
  input.UserName = Utf8(edtUserName->text());
  {
    const TWipedBytes password(edtPassword->text().toUtf8());
    tarvik::AppendSecret(input.Password, password.View());
  }
  input.Tel = tel;
  input.Message = message;

  cancel_->Reset();
  job->Worker = std::thread([this, input = std::move(input)]() mutable {
    tarvik::TSendOutcome outcome;
    try {
      outcome = sender_->Send(std::move(input));
    } catch (const std::exception& e) {
      outcome = tarvik::FailureOutcome(e);
    }
    tarvik::Wipe(input.Password);  // moved out already; nothing may stay
    // Dropped unheard when the window is gone by then.
    QMetaObject::invokeMethod(
        this, [this, outcome = std::move(outcome)]() mutable { finishSend(std::move(outcome)); },
        Qt::QueuedConnection);
  });
  job_ = std::move(job);
}

void TfrmMain::CancelSend() {
  if (job_) cancel_->Cancel();
}

void TfrmMain::finishSend(tarvik::TSendOutcome outcome) {
  if (!job_) return;
  std::unique_ptr<TSendJob> job = std::move(job_);
  job->Worker.join();
  if (closing_) {
    closing_ = false;  // a window shown again reports its next failures
    emit SendFinished();
    return;
  }
  try {
    {
      // Undone before a failure reaches the report, as on every way out.
      const std::unique_ptr<TBusy> busy = std::move(job->Busy);
      if (outcome.Replied()) {
        AppendLogLine(outcome.Text());
        // A reply other than the configured success reply is a rejection:
        // the message stays for another try.
        if (outcome.Result == tarvik::TSendResult::Sent) {
          edtTel->clear();
          mmoSmsCon->clear();
        }
      }
    }
    if (!outcome.Replied()) report(outcome.Message);
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("Unknown failure");
  }
  emit SendFinished();
}

void TfrmMain::AppendLogLine(const std::string& line) {
  // The line is made once, in the log's own text form: up to its first NUL
  // (as LogAppendText has it), its line breaks as the document's, and the
  // break that joins it on.
  QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(std::min(line.find('\0'), line.size())));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  // Only the log's last character decides how the line is joined on; the
  // document finds it without copying its text.
  const QTextDocument* log = mmoDisplay->document();
  const int chars = log->characterCount();  // the final paragraph separator included
  std::string tail;
  if (chars > 1) {
    const QChar last = log->characterAt(chars - 2);
    tail = last == QChar::ParagraphSeparator || last == QChar::LineSeparator ? "\n" : Utf8(QString(last));
  }
  if (tarvik::LogAtLineStart(tail)) {
    text.append(u'\n');
  } else {
    text.prepend(u'\n');
  }

  // A cursor of our own: the user's caret and selection stay where they are.
  QTextCursor end(mmoDisplay->document());
  end.movePosition(QTextCursor::End);
  end.insertText(text);
  // The log has no scroll bars; still bring the new line into view.
  QScrollBar* bar = mmoDisplay->verticalScrollBar();
  bar->setValue(bar->maximum());
}
