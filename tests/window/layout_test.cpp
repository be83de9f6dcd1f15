// SPDX-License-Identifier: Apache-2.0
// The window as the user sees it: each control's place and size at the
// window's scale, what the controls show, resizing, a dark scheme, the
// focus order and what a screen reader is told.
#include <QAccessible>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyleOptionFrame>
#include <QTextBlock>
#include <QTextLayout>
#include <QtTest>

#include "tests/window/window_fixture.h"

using namespace tarvik::window_test;

class TLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void designGeometry_data();
  void designGeometry();
  void windowFrame();
  void controlsAsShown();
  void textsFit_data();
  void textsFit();
  void resizeKeepsBottomStrip_data();
  void resizeKeepsBottomStrip();
  void darkPalette();
  void accessibleNames();
  void accessibleRoles();
  void focusOrder();
};

void TLayoutTest::designGeometry_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("parentName");
  QTest::addColumn<QRect>("design");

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

void TLayoutTest::designGeometry() {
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

void TLayoutTest::windowFrame() {
  TfrmMain frm(DemoSettings("127.0.0.1:8080"));
  QCOMPARE(frm.windowTitle(), kCaption);

  // Title bar with system menu, minimise and close, but no maximise.
  const Qt::WindowFlags flags = frm.windowFlags();
  QVERIFY(flags & Qt::CustomizeWindowHint);
  for (Qt::WindowType hint : {Qt::WindowTitleHint, Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint,
                              Qt::WindowCloseButtonHint})
    QVERIFY(flags & hint);
  QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));

  // The program's icon, in the sizes a window manager draws, set for every
  // window (start-up does it after the first showing; tests/window/
  // desktop_view.sh sees it arrive on the X window).
  TApplication::Instance()->SetProgramIcon();
  const QIcon icon = frm.windowIcon();
  const QList<QSize> iconSizes = icon.availableSizes();
  for (int size : {16, 32, 48, 64}) {
    QVERIFY(iconSizes.contains(QSize(size, size)));
    QCOMPARE(icon.pixmap(QSize(size, size)).size(), QSize(size, size));
  }
  QCOMPARE(icon.pixmap(QSize(24, 24)).size(), QSize(24, 24));
  QVERIFY(!icon.pixmap(QSize(32, 32)).toImage().isNull());
}

void TLayoutTest::controlsAsShown() {
  auto frm = ShowWindow(DemoSettings("127.0.0.1:8080"));
  QVERIFY(frm);

  // The password shows a "*" for each character.
  QCOMPARE(frm->edtPassword->displayText(), QStringLiteral("******"));

  // The message field always has its vertical scroll bar; the log has none,
  // however full.  Both wrap long lines at their width.
  QVERIFY(frm->mmoSmsCon->verticalScrollBar()->isVisible());
  QVERIFY(!frm->mmoSmsCon->horizontalScrollBar()->isVisible());
  const QString longLine = QStringLiteral("短信 text ").repeated(40);
  frm->mmoSmsCon->setPlainText(longLine);
  frm->mmoDisplay->setPlainText(longLine + QStringLiteral("\n").repeated(30));
  for (QPlainTextEdit* memo : {frm->mmoSmsCon, frm->mmoDisplay}) {
    QTRY_VERIFY(memo->document()->firstBlock().layout()->lineCount() > 1);
    QVERIFY(!memo->horizontalScrollBar()->isVisible());
  }
  QVERIFY(!frm->mmoDisplay->verticalScrollBar()->isVisible());

  // The user can type into the log.
  frm->mmoDisplay->setPlainText(QStringLiteral("mmoDisplay\n"));
  frm->mmoDisplay->setFocus(Qt::OtherFocusReason);
  frm->mmoDisplay->moveCursor(QTextCursor::End);
  QTest::keyClicks(frm->mmoDisplay, "typed");
  QCOMPARE(frm->mmoDisplay->toPlainText(), QStringLiteral("mmoDisplay\ntyped"));

  // The two Arial controls, at most 14 design pixels high, in black.
  for (QWidget* w : {static_cast<QWidget*>(frm->edtUserName), static_cast<QWidget*>(frm->mmoSmsCon)}) {
    QCOMPARE(w->font().family(), QStringLiteral("Arial"));
    QVERIFY(QFontMetrics(w->font()).height() <= Scaled(*frm, 14));
    QCOMPARE(w->palette().color(QPalette::Text), QColor(Qt::black));
  }

  QCOMPARE(frm->btnSendSms->text(), QStringLiteral("发送短信[&L]"));
  // The status bar: one empty panel, 50 wide, and a size grip.
  const auto* statPanel = frm->statDisplay->findChild<QLabel*>(QStringLiteral("statDisplayPanel"));
  QVERIFY(statPanel != nullptr);
  QVERIFY(statPanel->text().isEmpty());
  QCOMPARE(statPanel->width(), Scaled(*frm, 50));
  QVERIFY(frm->statDisplay->findChild<QSizeGrip*>()->isVisible());

  // The log lies in front of the panel's right part and over the status
  // bar's top pixel.
  const QPoint overPanel(Scaled(*frm, 300), Scaled(*frm, 200));
  const QPoint overStatus(Scaled(*frm, 300), Scaled(*frm, 240));
  QVERIFY(frm->Panel1->geometry().contains(overPanel));
  QVERIFY(frm->statDisplay->geometry().contains(overStatus));
  for (const QPoint& p : {overPanel, overStatus}) {
    QWidget* top = frm->childAt(p);
    QVERIFY(top == frm->mmoDisplay || frm->mmoDisplay->isAncestorOf(top));
  }
}

void TLayoutTest::textsFit_data() {
  QTest::addColumn<QString>("name");
  for (const char* name : {"Label1", "Label2", "btnSendSms", "edtUserName", "edtPassword", "edtTel"})
    QTest::newRow(name) << name;
}

void TLayoutTest::textsFit() {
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

void TLayoutTest::resizeKeepsBottomStrip_data() {
  QTest::addColumn<QSize>("size");
  QTest::newRow("smaller") << QSize(300, 150);
  QTest::newRow("larger") << QSize(900, 600);
  // No minimum size: the window goes below its contents.
  QTest::newRow("tiny, below any content") << QSize(20, 10);
}

void TLayoutTest::resizeKeepsBottomStrip() {
  QFETCH(QSize, size);
  auto frm = ShowWindow(DemoSettings("127.0.0.1:8080"));
  QVERIFY(frm);
  const QRect userName = frm->edtUserName->geometry();
  const QRect log = frm->mmoDisplay->geometry();
  const QRect button = frm->btnSendSms->geometry();

  frm->resize(size);
  QTRY_COMPARE(frm->size(), size);

  const int statusHeight = Scaled(*frm, 19);
  const int panelHeight = Scaled(*frm, 73);
  QCOMPARE(frm->statDisplay->geometry(), QRect(0, size.height() - statusHeight, size.width(), statusHeight));
  QCOMPARE(frm->Panel1->geometry(),
           QRect(0, size.height() - statusHeight - panelHeight, size.width(), panelHeight));
  QCOMPARE(frm->btnSendSms->geometry(), button);
  QCOMPARE(frm->edtUserName->geometry(), userName);
  QCOMPARE(frm->mmoDisplay->geometry(), log);
}

void TLayoutTest::darkPalette() {
  // A dark scheme: light text on a dark base.  Every text shows in the
  // scheme's own text colour.
  const QPalette saved = QApplication::palette();
  QPalette dark = saved;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
  dark.setColor(QPalette::Base, QColor(0x10, 0x10, 0x10));
  dark.setColor(QPalette::Text, QColor(0xe0, 0xe0, 0xe0));
  dark.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
  QApplication::setPalette(dark);
  {
    TfrmMain frm(DemoSettings("127.0.0.1:8080"));
    for (QWidget* w : frm.findChildren<QWidget*>()) {
      if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QPlainTextEdit*>(w)) continue;
      QCOMPARE(w->palette().color(QPalette::Text), dark.color(QPalette::Text));
      QCOMPARE(w->palette().color(QPalette::Base), dark.color(QPalette::Base));
    }
    QCOMPARE(frm.Label1->palette().color(QPalette::WindowText), dark.color(QPalette::WindowText));
  }
  QApplication::setPalette(saved);
}

void TLayoutTest::accessibleNames() {
  TfrmMain frm(DemoSettings("127.0.0.1:8080"));
  QCOMPARE(frm.Label1->buddy(), frm.edtUserName);
  QCOMPARE(frm.Label2->buddy(), frm.edtPassword);
  // The captions stay as designed.
  QCOMPARE(frm.Label1->text(), QStringLiteral("用户名："));
  QCOMPARE(frm.Label2->text(), QStringLiteral("密码："));

  const QList<QPair<QWidget*, QString>> names = {
      {frm.edtUserName, QStringLiteral("用户名")}, {frm.edtPassword, QStringLiteral("密码")},
      {frm.edtTel, QStringLiteral("收信号码")},    {frm.mmoSmsCon, QStringLiteral("短信正文")},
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
  // No field is named for its content, which a reader says after the name.
  for (QWidget* field : {static_cast<QWidget*>(frm.edtUserName), static_cast<QWidget*>(frm.edtTel),
                         static_cast<QWidget*>(frm.mmoSmsCon), static_cast<QWidget*>(frm.mmoDisplay)}) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
    QVERIFY2(iface->text(QAccessible::Name).trimmed() != iface->text(QAccessible::Value).trimmed(),
             qPrintable(iface->text(QAccessible::Name)));
  }
}

void TLayoutTest::accessibleRoles() {
  // The window is a window (AT-SPI: a frame), not a filler; the strip
  // around the button is an unnamed group, not a frame (AT-SPI's word for
  // a window), so it does not read as a second window.  The whole tree as
  // AT-SPI shows it: tests/window/desktop_view.sh.
  TfrmMain frm(DemoSettings("127.0.0.1:8080"));
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&frm);
  QVERIFY(window != nullptr);
  QCOMPARE(window->role(), QAccessible::Window);
  QCOMPARE(window->text(QAccessible::Name), kCaption);
  QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(frm.Panel1);
  QVERIFY(strip != nullptr);
  QCOMPARE(strip->role(), QAccessible::Grouping);
  QVERIFY(strip->text(QAccessible::Name).isEmpty());
  QCOMPARE(strip->parent()->object(), &frm);
  QCOMPARE(strip->child(0)->object(), frm.btnSendSms);
  // Nothing else in the window takes a window's role.
  for (int i = 0; i < window->childCount(); ++i) {
    const QAccessible::Role role = window->child(i)->role();
    QVERIFY(role != QAccessible::Window && role != QAccessible::Border && role != QAccessible::Dialog);
  }
}

void TLayoutTest::focusOrder() {
  auto frm = ShowWindow(DemoSettings("127.0.0.1:8080"));
  QVERIFY(frm);
  QCOMPARE(QApplication::focusWidget(), frm->edtUserName);
  QCOMPARE(frm->edtUserName->selectedText(), QStringLiteral("demo"));

  for (QWidget* w : {static_cast<QWidget*>(frm->Label1), static_cast<QWidget*>(frm->Label2),
                     static_cast<QWidget*>(frm->statDisplay), static_cast<QWidget*>(frm->Panel1)})
    QCOMPARE(w->focusPolicy(), Qt::NoFocus);

  // Tab leaves the message field rather than typing a tab into it.
  const QList<QWidget*> order = {frm->edtTel, frm->mmoSmsCon, frm->edtPassword,
                                 frm->btnSendSms, frm->mmoDisplay, frm->edtUserName};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), next);
    // Entering a single-line edit by the keyboard selects its text.
    if (auto* edit = qobject_cast<QLineEdit*>(next)) QCOMPARE(edit->selectedText(), edit->text());
  }
  QVERIFY(!frm->mmoSmsCon->toPlainText().contains(u'\t'));
  for (auto it = order.rbegin() + 1; it != order.rend(); ++it) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), *it);
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QCOMPARE(QApplication::focusWidget(), frm->edtUserName);
}

TARVIK_WINDOW_TEST_MAIN(TLayoutTest)

#include "layout_test.moc"
