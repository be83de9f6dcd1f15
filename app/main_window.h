// SPDX-License-Identifier: Apache-2.0
// frmMain: the program's one window, its controls, and the click handler of
// its send button.  A send itself is send/sender.h's TSender: it builds the
// field lines, posts them through this window's client and says what came
// of it; this class reads the controls, shows the outcome and owns the
// gateway client.
//
// Strategy: the click reads the four inputs on the window's thread and
// hands them to a worker thread, which gives them to the sender, and
// returns to the event loop; the window keeps repainting and reacting.  The
// worker hands the outcome back through a queued call, which logs the
// reply, clears the fields on a success and reports a failure, on the
// window's thread.  While a send runs the button is disabled, the wait
// cursor shows, the four inputs are read-only and Esc cancels the exchange
// through the client's token.  IdHTTP (and the sender) are used by one
// thread at a time: the worker between the hand-over and its queued call,
// the window's thread otherwise.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "send/codepage.h"
#include "send/sender.h"
#include "send/settings.h"
#include "gateway/idhttp.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QShortcut;
class QStatusBar;

class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  // The layout's sizes are those of a 13-pixel-high window font; every
  // place and size scales with the real font's height over this.
  static constexpr int kDesignTextHeight = 13;

  // Takes the start values, the gateway's address and the code page from
  // the settings (checked by SendConfigOf, send/config.h).  Throws
  // std::invalid_argument for an address that does not parse and for a code
  // page that iconv does not know, ETlsError for a CA file or a client
  // certificate that cannot serve.
  explicit TfrmMain(const tarvik::TSettings& settings, QWidget* parent = nullptr);
  // Cancels a running send and waits for its worker (the cancel ends the
  // exchange at once).
  ~TfrmMain() override;

  // The send command.  Reads the controls and starts the exchange on a
  // worker; returns at once.  Failures before the hand-over are not caught
  // here: they leave as exceptions after the busy signs have been undone.
  // Failures of the exchange go to the application's error report when it
  // ends.  Does nothing while a send runs.
  void btnSendSmsClick();
  // Whether a send is running (from the click to the end of its queued call).
  bool Sending() const { return job_ != nullptr; }
  // Esc: ends the running send with ECancelled, reported as a failure.
  void CancelSend();

  // Appends one line to the reply log, as a send does with its reply.  Costs
  // the same however long the log is.
  void AppendLogLine(const std::string& line);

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
  const std::string& Endpoint() const { return sender_->Endpoint(); }
  const tarvik::TCodePage& CodePage() const { return sender_->Config().CodePage; }
  // Real pixels per design pixel.
  double Scale() const { return scale_; }

 signals:
  // A send has ended: logged, or reported, or cancelled by closing.
  void SendFinished();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class TBusy;
  struct TSendJob;

  void sendSmsClicked();  // btnSendSms's clicked(): runs the command, reports failures
  void finishSend(tarvik::TSendOutcome outcome);  // the worker's end, on the window's thread
  void report(const std::string& message);
  void layoutBottom();
  int scaled(int designPixels) const;

  std::unique_ptr<tarvik::TSender> sender_;  // sends through IdHTTP
  double scale_ = 1.0;
  QShortcut* cancelShortcut_ = nullptr;
  std::shared_ptr<tarvik::TCancelToken> cancel_;
  std::unique_ptr<TSendJob> job_;  // the running send, if any
  bool closing_ = false;           // closed during a send: no report
};
