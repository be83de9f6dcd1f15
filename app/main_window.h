// frmMain: the program's one window, its controls, and the click handler of
// its send button.  The logic of a send lives in app/send_core.h; this class
// reads the controls, shows the results and owns the gateway client.
#pragma once

#include <QWidget>

#include <string>

#include "send/codepage.h"
#include "send/settings.h"
#include "gateway/idhttp.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  // The layout's sizes are those of a 13-pixel-high window font; every
  // place and size scales with the real font's height over this.
  static constexpr int kDesignTextHeight = 13;

  // Takes the start values, the gateway's address and the code page from
  // the settings.  Throws std::invalid_argument for an address that does not
  // parse and for a code page that iconv does not know.
  explicit TfrmMain(const tarvik::TSettings& settings, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // The send command.  Failures are not caught here: they leave as
  // exceptions after the button and the cursor have been restored.
  void btnSendSmsClick();

  // The controls, owned by the window (Qt parent ownership), and the client.
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* edtUserName = nullptr;
  QFrame* Panel1 = nullptr;
  QPushButton* btnSendSms = nullptr;
  QPlainTextEdit* mmoSmsCon = nullptr;
  QLineEdit* edtTel = nullptr;
  QStatusBar* statDisplay = nullptr;
  QLineEdit* edtPassword = nullptr;
  tarvik::TIdHTTP IdHTTP;
  QPlainTextEdit* mmoDisplay = nullptr;

  // The endpoint every send posts to, "http://host[:port]/sdk/send".
  const std::string& Endpoint() const { return endpoint_; }
  const tarvik::TCodePage& CodePage() const { return codePage_; }
  // Real pixels per design pixel.
  double Scale() const { return scale_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void sendSmsClicked();  // btnSendSms's clicked(): runs the command, reports failures
  void appendLogLine(const std::string& line);
  void layoutBottom();
  int scaled(int designPixels) const;

  std::string endpoint_;
  tarvik::TCodePage codePage_;
  double scale_ = 1.0;
};
